// The signature library, as the front ends and the tests of other folders
// see it. Include this header, not the ones it gathers.
//
// Contract:
// - A scan's signatures come from LoadSignatures (loading.h): the encrypted
//   database file in the program folder when there is one, else the copy
//   built into the program; lines that do not decrypt to text are left out
//   and counted, so a caller can warn. Nothing here ever writes but
//   ProvisionDatabase, and that never over an existing file, and
//   InstallDatabase, only after its checks; writes go through the engine's
//   one safe writer (posix_file.h).
// - An installed program's signatures come from LoadInstalledSignatures
//   (provisioning.h): the state folder's database when it is there and
//   trusted, else the program folder's or the built-in set, with the local
//   lists on top; InstallDatabase checks a database and writes it there.
// - Settings (settings.h) give the password and the vendor's addresses; the
//   password is never printed or logged.
// - A scan's list is kept to the limits of list_limits.h, and a front end
//   asks SignatureListProblem before it scans with a list.
// - Maintainers' tools: plain lists (plain_list.h) are encoded into a
//   database (database_encoder.h), decoded line by line (database_lines.h)
//   and checked (database_check.h); each returns data, the caller prints.
// - Builds on the scanning engine's public header only; knows nothing of
//   windows or terminals.
#pragma once

#include "signatures/database_check.h"
#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"
#include "signatures/list_limits.h"
#include "signatures/loading.h"
#include "signatures/plain_list.h"
#include "signatures/provisioning.h"
#include "signatures/provisioning_install.h"
#include "signatures/settings.h"
