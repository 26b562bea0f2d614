// The scanning engine, as the front ends (the window, the command), the
// signature library and the tests of other folders see it. Include this
// header, not the ones it gathers: what is not named here is the engine's
// own and may change without notice.
//
// Contract:
// - A SignatureList is compiled once (CompiledSignatures,
//   compiled_signatures.h) into the matchers that many scans share; the
//   options say which passes, which byte filters, and which cache folder
//   (none: nothing is written). The engine reads no environment.
// - Scanner (walk/folder_scanner.h) walks a folder tree depth-first and
//   checks every candidate file (mask and size) against those matchers; it
//   reports what it does to a ScanHost (scan_host.h) on
//   the calling thread, in walk order, and keeps the hits. Masks are parsed
//   once (FileTypeFilter::Parse, CompiledMask for exclusions), so a caller
//   can report a malformed one before the walk; the walk itself raises it
//   only when a path reaches it.
// - The engine never sleeps, prints, draws or knows of windows and
//   terminals; it reads files only through posix_file.h (regular files,
//   never blocking on pipes or devices) and never writes any but those it is
//   asked to, through files/posix_file.h's one safe writer: the compiled
//   matchers' cache only when the options name its folder. The cache's
//   warnings go to a sink the front end sets (bytefilter/cache_warnings.h).
// - Text layers are pure functions over bytes: how a file's bytes become the
//   searched text (text_load.h, rich_text.h, text_codec.h), where a
//   signature matched (match_location.h), the deep pass (deep_pass.h,
//   deep_view.h).
#pragma once

#include "scanner/bytefilter/cache_warnings.h"
#include "scanner/compiled_signatures.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/deep/deep_rules.h"
#include "scanner/deep/deep_view.h"
#include "scanner/files/posix_file.h"
#include "scanner/search/content_check.h"
#include "scanner/search/match_location.h"
#include "scanner/search/signature_search.h"
#include "scanner/text/rich_text.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "scanner/walk/candidate_file.h"
#include "scanner/walk/file_type_filter.h"
#include "scanner/walk/folder_scanner.h"
#include "scanner/walk/incremental_state.h"
#include "scanner/walk/masks.h"
#include "scanner/walk/scan_host.h"
#include "scanner/watch/file_watch.h"
