// The scanning engine, as the front ends (the window, the command), the
// signature library and the tests of other folders see it. Include this
// header, not the ones it gathers: what is not named here is the engine's
// own and may change without notice.
//
// Contract:
// - Scanner (folder_scanner.h) walks a folder tree depth-first and checks
//   every candidate file (mask and size) against a SignatureIndex built from
//   a SignatureList; it reports what it does to a ScanHost (scan_host.h) on
//   the calling thread, in walk order, and keeps the hits. Masks are parsed
//   once (FileTypeFilter::Parse, CompiledMask for exclusions), so a caller
//   can report a malformed one before the walk; the walk itself raises it
//   only when a path reaches it.
// - The engine never sleeps, prints, draws or knows of windows and
//   terminals; it reads files only through posix_file.h (regular files,
//   never blocking on pipes or devices) and never writes any but those it is
//   asked to, through posix_file.h's one safe writer; the cache's warnings
//   go to a sink the front end sets (cache_warnings.h).
// - Text layers are pure functions over bytes: how a file's bytes become the
//   searched text (text_load.h, rich_text.h, text_codec.h), where a
//   signature matched (match_location.h), the deep pass (deep_pass.h,
//   deep_view.h).
#pragma once

#include "scanner/cache_warnings.h"
#include "scanner/candidate_file.h"
#include "scanner/content_check.h"
#include "scanner/deep_pass.h"
#include "scanner/deep_view.h"
#include "scanner/file_type_filter.h"
#include "scanner/file_watch.h"
#include "scanner/folder_scanner.h"
#include "scanner/masks.h"
#include "scanner/match_location.h"
#include "scanner/posix_file.h"
#include "scanner/rich_text.h"
#include "scanner/scan_host.h"
#include "scanner/signature_search.h"
#include "scanner/text_codec.h"
#include "scanner/text_load.h"
