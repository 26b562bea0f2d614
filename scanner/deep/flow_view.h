// The flow view: what the deep view's code does with its variables.
// Pure functions over a deep view's text (deep_view.h: lower case,
// whitespace and double quotes gone, adjacent literals joined, character
// codes and literal payloads decoded); nothing is ever run.
//
// Two things are followed, statement by statement in the text's order:
//   - Constants through variables. A variable assigned once in its function,
//     from literals, character codes, concatenation, reversal, rot13, case
//     changes, str_replace/Replace, implode/Join/String.join of constant
//     arrays and other such variables, holds that constant; each later use
//     reads as the value in the flow view ($f='assert';$f($_post[1]) reads
//     $f='assert';assert($_post[1])). A variable assigned more than once,
//     by reference, by a loop or as a parameter is never constant.
//   - Request input into executors. Values taken from the request (PHP's
//     superglobals, php://input, getallheaders; ASP's Request and its
//     collections; ASP.NET's Request[...] and InputStream; JSP's
//     request.getParameter, getInputStream, getReader, getHeader) are
//     followed through assignments, concatenation, array elements, XOR and
//     decoders (base64, rot13, gzinflate, strrev, urldecode...) into
//     executors of code, of commands, and file writes whose path and content
//     both come from the request. Any other function ends the flow (a
//     sanitiser such as escapeshellarg, intval or basename, but also every
//     function the pass does not know): the pass flags only what it can
//     show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/deep/deep_view.h"

namespace vestrel {

// What one analysis may hold. A bound that is hit leaves the rest unknown
// and sets FlowAnalysis::truncated.
struct FlowBounds {
  std::size_t variables = 4096;      // distinct variables (per function) followed
  std::size_t valueUnits = 1 << 16;  // the longest constant value
  std::size_t foldedUnits = 0;       // all values and the view's growth together; 0: 2 x view + 1 MiB
  std::size_t arrayElements = 1024;  // elements of one constant array
  std::size_t nesting = 64;          // brackets nested in one expression
  std::size_t workPerToken = 16;     // evaluation steps per token of the view (and a slack of 1 << 16)
};

// The first flow of request input into an executor.
struct FlowFinding {
  std::u16string rule;     // "flow:request>eval", "flow:request>system", ...
  std::size_t offset = 0;  // where the executor is named in the deep view
  std::size_t length = 0;
};

struct FlowAnalysis {
  // The deep view with constant variables read as their values; empty when
  // no use was replaced (the flow view is the deep view then).
  std::u16string view;
  std::optional<FlowFinding> finding;
  bool truncated = false;  // a bound was hit: the analysis is not whole
};

// ASP pages read Request("x") as the request; elsewhere a function named
// request is only that (JavaScript's libraries have them).
enum class RequestCalls { Request, Ordinary };

// Analyses one deep view. Time and memory linear in the view's size.
// VBScript statements end at line ends, which the deep view drops: its views
// are built line by line and joined with "\n" (FlowSourceView).
FlowAnalysis AnalyseFlow(std::u16string_view deepView, ScriptFamily family, RequestCalls requestCalls,
                         const FlowBounds& bounds = {});

// The text the flow pass analyses: the deep view itself, but for VBScript
// the deep view of each line (continued lines joined) separated by "\n",
// all lines sharing the decoded budget of the whole text. Sets *truncated
// when a view hit its bounds.
std::u16string FlowSourceView(std::u16string_view text, ScriptFamily family, bool* truncated);

}  // namespace vestrel
