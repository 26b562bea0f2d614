/*
 * Follows request input through a script's normalised text and flags the first executor found to
 * receive it, while folding variables with one constant value into a rendered view. Tokens cuts
 * the text up and pairs brackets; Analysis then numbers function scopes, counts assignments and
 * takes the statements in text order, so a check sees what earlier statements stored. Evaluate,
 * Piece, Call and CallWith call one another to turn token ranges into a Value: constant or
 * unknown, plus a taint flag. Budgets for the whole run bound the work and the folded text.
 * FlowSourceView prepares text in which VBScript lines stay apart.
 */
#include "scanner/deep/flow_view.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "scanner/deep/payload_decoders.h"

namespace vestrel {
namespace {

using View = std::u16string_view;

// Units above 0x7F count as word units, so names with non-ASCII letters stay one token, and so
// does a word holding the view's NUL mark U+2400.
bool IsWordUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || (c >= u'A' && c <= u'Z') || c > 0x7F;
}

// End covers statement separators as well as the end of the text: a statement is the run of tokens
// between two End tokens. Backtick is produced for PHP alone; elsewhere the character is a Punct.
enum class Kind : std::uint8_t { Word, Var, Literal, Backtick, Punct, End };

// Offsets are 32-bit, so the view has to be shorter than 2^32 units.
struct Token {
  Kind kind;
  std::uint32_t begin, end;  // in the view; a literal's quotes included
};

// Operators of two or three characters read as one token.
constexpr std::array<View, 19> kOperators = {u"===", u"!==", u"==", u"!=", u"<=", u">=", u"<>", u".=", u"+=", u"-=",
                                             u"&=",  u"=>",  u"->", u"::", u"++", u"--", u"||", u"&&", u"??"};

// Holds offsets into the caller's text, not copies, so that text must outlive it. Match answers
// "no partner" until MatchBrackets has run.
class Tokens {
 public:
  Tokens(View view, ScriptFamily family) : view_(view) {
    const std::size_t n = view.size();
    std::size_t i = 0;
    while (i < n) {
      const char16_t c = view[i];
      const std::size_t start = i;
      if (c == u' ' || c == u'\t' || c == u'\r') {
        ++i;
        continue;
      }
      // Braces end a statement, just as ";" does, so block bodies are read statement by statement.
      // In VBScript ":" separates statements; in the other families it is left as a token, because
      // Evaluate needs it to split a ternary.
      if (c == u'\n' || c == u';' || c == u'{' || c == u'}' || (c == u':' && family == ScriptFamily::VbScript)) {
        Push(Kind::End, start, ++i);
      } else if (c == u'$' && i + 1 < n && IsWordUnit(view[i + 1])) {
        for (++i; i < n && IsWordUnit(view[i]); ++i) {
        }
        Push(Kind::Var, start, i);
      } else if (IsWordUnit(c)) {
        for (; i < n && IsWordUnit(view[i]); ++i) {
        }
        Push(Kind::Word, start, i);
      } else if (c == u'\'' && family != ScriptFamily::VbScript) {
        for (++i; i < n && view[i] != u'\''; ++i) {
          // Steps over the escaped unit, so an escaped quote does not close the literal.
          if (view[i] == u'\\') ++i;
        }
        // Steps past the closing quote. The clamp is needed because a backslash as the last unit
        // pushes i beyond n: for a quote, "a" and a backslash (n = 3) the loop ends with i = 4,
        // and the token must end at 3. An unclosed literal runs to the end of the view.
        i = std::min(i + 1, n);
        Push(Kind::Literal, start, i);
      } else if (c == u'`' && family == ScriptFamily::Php && Backtick(view, i) != 0) {
        i += Backtick(view, i);
        Push(Kind::Backtick, start, i);
      } else if (c == u'?' && i + 1 < n && view[i + 1] == u'>') {
        // Leaving or entering PHP mode ends a statement, so page text outside the tags does not
        // join an expression inside them. For "<?=" the "=" becomes the first token of its
        // statement, and Statement takes no assignment from that place.
        i += 2;
        Push(Kind::End, start, i);
      } else if (c == u'<' && view.substr(i).starts_with(u"<?")) {
        i += 2;
        if (view.substr(i).starts_with(u"php")) i += 3;
        Push(Kind::End, start, i);
      } else {
        std::size_t length = 1;
        // The first match wins, so kOperators must list the three-character operators first. Were
        // "===" read as "==" and "=", the second token would count as an assignment to whatever
        // stands before it.
        for (const View op : kOperators) {
          if (view.substr(i).starts_with(op)) {
            length = op.size();
            break;
          }
        }
        i += length;
        Push(Kind::Punct, start, i);
      }
    }
    // An empty End token closes the last statement, which Run would otherwise not reach, and keeps
    // the list from being empty.
    Push(Kind::End, n, n);
  }

  // The length of a `command` at i (both backticks), or 0: a backtick in a
  // double-quoted text or a pattern, whose quotes the view dropped, opens
  // nothing, so a command ends before any { } or ' (a pattern's class).
  static std::size_t Backtick(View view, std::size_t i) {
    // A command is at most 512 units long, both backticks included. The bound keeps a text full of
    // unpaired backticks from being rescanned to its end for each of them; a backtick that opens
    // nothing becomes a Punct.
    constexpr std::size_t kLongest = 512;
    for (std::size_t j = i + 1; j < view.size() && j < i + kLongest; ++j) {
      const char16_t c = view[j];
      if (c == u'`') return j + 1 - i;
      if (c == u'{' || c == u'}' || c == u'\n' || c == u'\'') return 0;
    }
    return 0;
  }

  const Token& operator[](std::size_t k) const { return tokens_[k]; }
  std::size_t size() const { return tokens_.size(); }
  View Text(std::size_t k) const { return view_.substr(tokens_[k].begin, tokens_[k].end - tokens_[k].begin); }
  // An index outside the list gives false. Callers rely on this when they look back with k - 1 at
  // k = 0: the unsigned value wraps to SIZE_MAX and the test simply fails. Text has no such check.
  bool Is(std::size_t k, View text) const { return k < tokens_.size() && Text(k) == text; }
  // The bracket matching the opener at k, before limit; limit when none.
  std::size_t Match(std::size_t k, std::size_t limit) const {
    // Tokens that are not openers hold SIZE_MAX and so give limit too. Callers test for a result
    // of limit or more before they step past the bracket.
    return k < match_.size() && match_[k] < limit ? match_[k] : limit;
  }
  void MatchBrackets() {
    match_.assign(tokens_.size(), SIZE_MAX);
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (tokens_[k].kind == Kind::End) {
        // An opener left unclosed must not pair with a bracket of a later statement, which would
        // make one expression of both. For the same reason a bracket with a "{" or ";" inside,
        // such as the head of a three-part for loop, has no partner.
        open.clear();
        continue;
      }
      if (tokens_[k].kind != Kind::Punct) continue;
      const char16_t c = view_[tokens_[k].begin];
      if (c == u'(' || c == u'[') open.push_back(k);
      if ((c == u')' || c == u']') && !open.empty()) {
        match_[open.back()] = k;
        open.pop_back();
      }
    }
  }

 private:
  void Push(Kind kind, std::size_t begin, std::size_t end) {
    tokens_.push_back(Token{kind, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
  }
  View view_;
  std::vector<Token> tokens_;
  std::vector<std::size_t> match_;
};

// A value an expression may have: a constant string or array, or unknown;
// and whether request input flows into it.
struct Value {
  // When set, text (or elements, for an array) is the exact value. Readers must test it first:
  // Assign clears this flag alone and leaves the old text in place.
  bool known = false;
  bool isArray = false;
  // Independent of known: a call folded to a constant still carries the taint of its other
  // arguments.
  bool tainted = false;
  // It starts with constant text of the program's own (a folder before a
  // name taken from the request).
  bool constPrefix = false;
  std::u16string text;
  // Values by position. ArrayOf drops the keys, so an index here is the element's place in the
  // list.
  std::vector<std::u16string> elements;

  static Value Const(std::u16string s) {
    Value v;
    v.known = true;
    v.text = std::move(s);
    return v;
  }
  static Value Unknown(bool tainted = false) {
    Value v;
    v.tainted = tainted;
    return v;
  }
};

// The counts are complete before the first value is stored, since CountAssignments runs over the
// whole text first. The value then changes statement by statement and holds what the text up to
// that point gives it.
struct Variable {
  std::uint32_t assignments = 0;  // how often it is assigned (a reference, loop or parameter counts twice)
  Value value;
};

// What an executor's arguments must carry to be flagged.
enum class SinkArgs { First, Any, FirstTwo, PregE, Callable };

// The rule is the last part of the finding's name and may be shared by several functions. The rule
// "include" also tells CheckNamedSink to apply the rules for included paths.
struct Sink {
  View rule;
  SinkArgs args;
};

// Keys are lower case because the view has its letters folded. The argument rule sets what counts:
// file_put_contents needs request input in both the path and the contents, while call_user_func
// needs it in the function's name.
const std::unordered_map<View, Sink>& PhpSinks() {
  static const std::unordered_map<View, Sink> sinks = {
      {u"eval", {u"eval", SinkArgs::First}},
      {u"assert", {u"assert", SinkArgs::First}},
      {u"create_function", {u"create_function", SinkArgs::Any}},
      {u"preg_replace", {u"preg_replace", SinkArgs::PregE}},
      {u"include", {u"include", SinkArgs::Any}},
      {u"include_once", {u"include", SinkArgs::Any}},
      {u"require", {u"include", SinkArgs::Any}},
      {u"require_once", {u"include", SinkArgs::Any}},
      {u"call_user_func", {u"call", SinkArgs::Callable}},
      {u"call_user_func_array", {u"call", SinkArgs::Callable}},
      {u"array_map", {u"call", SinkArgs::Callable}},
      {u"array_filter", {u"call", SinkArgs::FirstTwo}},
      {u"usort", {u"call", SinkArgs::FirstTwo}},
      {u"system", {u"system", SinkArgs::First}},
      {u"exec", {u"exec", SinkArgs::First}},
      {u"passthru", {u"passthru", SinkArgs::First}},
      {u"shell_exec", {u"shell_exec", SinkArgs::First}},
      {u"popen", {u"popen", SinkArgs::First}},
      {u"proc_open", {u"proc_open", SinkArgs::First}},
      {u"pcntl_exec", {u"pcntl_exec", SinkArgs::Any}},
      {u"file_put_contents", {u"file_put_contents", SinkArgs::FirstTwo}},
  };
  return sinks;
}

// Functions through which request input flows on (decoders and plain string
// work); every other function ends the flow.
bool Propagates(View name) {
  // The map serves as a set, and emplace ignores a name listed twice. A name that is absent cuts
  // the flow: md5($_get['a']) comes back untainted. CallWith passes the last name of a dotted
  // chain, so methods are listed without their class.
  static const std::unordered_map<View, bool> names = [] {
    std::unordered_map<View, bool> m;
    for (const View n : {u"base64_decode",
                         u"str_rot13",
                         u"strrev",
                         u"gzinflate",
                         u"gzuncompress",
                         u"gzdecode",
                         u"urldecode",
                         u"rawurldecode",
                         u"hex2bin",
                         u"pack",
                         u"stripslashes",
                         u"stripcslashes",
                         u"trim",
                         u"ltrim",
                         u"rtrim",
                         u"strtolower",
                         u"strtoupper",
                         u"str_replace",
                         u"substr",
                         u"implode",
                         u"join",
                         u"array",
                         u"strval",
                         u"sprintf",
                         u"frombase64string",
                         u"getstring",
                         u"decode",
                         u"decodebuffer",
                         u"unescape",
                         u"strreverse",
                         u"replace",
                         u"lcase",
                         u"ucase",
                         u"cstr",
                         u"string",
                         u"tostring",
                         u"reset",
                         u"end",
                         u"current",
                         u"array_pop",
                         u"array_shift",
                         u"array_values",
                         u"gzopen",
                         u"convert_uudecode",
                         u"str_ireplace",
                         u"rtrim",
                         u"chop",
                         u"frombase64",
                         u"getdecoder",
                         u"readline",
                         u"readtoend",
                         u"readall",
                         u"item"}) {
      m.emplace(n, true);
    }
    return m;
  }();
  return names.contains(name);
}

// Members that make "request." a source outside PHP. Another member, such as a request's attribute
// or session, does not make the expression tainted.
bool IsServerRequestMember(View member) {
  static const std::unordered_map<View, bool> names = [] {
    std::unordered_map<View, bool> m;
    for (const View n : {u"getparameter", u"getparametervalues", u"getparametermap", u"getinputstream", u"getreader",
                         u"getheader", u"getquerystring", u"form", u"querystring", u"item", u"cookies", u"params",
                         u"inputstream", u"binaryread", u"headers", u"servervariables", u"files"}) {
      m.emplace(n, true);
    }
    return m;
  }();
  return names.contains(member);
}

// $_server is left out on purpose: ReadVariable judges it by its key, as only part of it comes
// from the client.
bool IsSuperglobal(View name) {
  return name == u"$_get" || name == u"$_post" || name == u"$_request" || name == u"$_cookie";
}

// Serves one view: Run moves the result out, so an instance is run once. Find, Key and the checks
// depend on scope_ and vars_, which the first two passes of Run fill.
class Analysis {
 public:
  Analysis(View view, ScriptFamily family, RequestCalls requestCalls, const FlowBounds& bounds)
      : view_(view), family_(family), requestCalls_(requestCalls), bounds_(bounds), t_(view, family) {
    t_.MatchBrackets();
    // Limits the folded text kept in variables and written into the flow view, both together. A
    // bound of 0 stands for the default: a view of 1,000 units gets 2,000 + 1,048,576 = 1,050,576.
    foldedBudget_ = bounds.foldedUnits != 0 ? bounds.foldedUnits : 2 * view.size() + (std::size_t{1} << 20);
    // Grows with the number of tokens, so the running time stays linear in the text; the fixed
    // part leaves short scripts enough room for nested expressions.
    workBudget_ = bounds.workPerToken * t_.size() + (std::size_t{1} << 16);
  }

  FlowAnalysis Run() {
    // The order matters: the counting pass stores variables under their scope, and Assign needs
    // final counts to tell whether a value may be kept as constant.
    AssignScopes();
    CountAssignments();
    std::size_t start = 0;
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (t_[k].kind != Kind::End) continue;
      if (k > start) Statement(start, k);
      start = k + 1;
    }
    if (!replacements_.empty()) Render();
    return std::move(result_);
  }

 private:
  // ---- scopes: each function's variables are its own ----
  void AssignScopes() {
    scope_.assign(t_.size(), 0);
    // Scope 0 is the code outside functions. Numbers are not reused, so equal names in two
    // functions are two variables.
    std::uint32_t next = 1;
    struct Open {
      std::uint32_t scope;
      std::size_t depth;  // brace depth its body opened at; SIZE_MAX until its "{"
    };
    std::vector<Open> stack;
    std::size_t depth = 0;
    bool statementStart = true;
    for (std::size_t k = 0; k < t_.size(); ++k) {
      const View text = t_.Text(k);
      if (family_ == ScriptFamily::VbScript) {
        // The word opens a scope only at the start of a statement, as it also occurs in "End
        // Function" and "Exit Sub".
        if (statementStart && (text == u"function" || text == u"sub") && !t_.Is(k - 1, u"end") &&
            !t_.Is(k - 1, u"exit")) {
          stack.push_back({next++, 0});
        } else if (text == u"end" && (t_.Is(k + 1, u"function") || t_.Is(k + 1, u"sub")) && !stack.empty()) {
          stack.pop_back();
        }
        // "Public" and "Private" leave statementStart as it was, so "Private Sub" still opens a
        // scope.
        if (t_[k].kind != Kind::Word || (text != u"public" && text != u"private")) {
          statementStart = t_[k].kind == Kind::End;
        }
      } else {
        // Code without the word "function", such as Java methods, stays in scope 0. A name
        // assigned in two such methods is then one variable with two assignments, and so is not
        // folded.
        if (text == u"function") {
          stack.push_back({next++, SIZE_MAX});
        } else if (text == u"{") {
          // A body ends at the "}" that brings the depth back to where it opened. In "function
          // f(){if(a){}}" the body opens at depth 0; the inner "}" brings depth from 2 to 1, which
          // does not match, and the last one brings it to 0 and closes the scope.
          if (!stack.empty() && stack.back().depth == SIZE_MAX) stack.back().depth = depth;
          ++depth;
        } else if (text == u"}") {
          if (depth > 0) --depth;
          if (!stack.empty() && stack.back().depth == depth) stack.pop_back();
        } else if (text == u";" && !stack.empty() && stack.back().depth == SIZE_MAX) {
          stack.pop_back();  // a declaration without a body
        }
      }
      // Read after the push or pop, so a function's parameters already belong to its scope, while
      // its closing "}" belongs to the scope around it.
      scope_[k] = stack.empty() ? 0 : stack.back().scope;
    }
  }

  // Whether the word or variable at k names a variable of the code (not a
  // member, a function or a literal's text).
  bool IsVariableToken(std::size_t k) const {
    if (t_[k].kind == Kind::Var) return !t_.Is(k - 1, u"->") && !t_.Is(k - 1, u"::");
    // PHP variables carry a "$", so a bare word there is a constant or a function. In the other
    // families a word passes unless it is a member or a keyword; function names pass as well, and
    // Find tells them apart as long as they were not assigned.
    if (family_ == ScriptFamily::Php || t_[k].kind != Kind::Word) return false;
    if (k > 0 && (t_.Is(k - 1, u".") || t_.Is(k - 1, u"->"))) return false;
    return !IsKeyword(t_.Text(k));
  }
  // One set serves the languages without a "$" mark. It keeps words such as "dim", "var" or
  // "string" in a declaration from being taken for variables.
  static bool IsKeyword(View w) {
    static const std::unordered_map<View, bool> words = [] {
      std::unordered_map<View, bool> m;
      for (const View n :
           {u"if",    u"then",   u"else",    u"elseif", u"end",   u"for",   u"each",  u"in",     u"next",   u"do",
            u"while", u"loop",   u"dim",     u"set",    u"let",   u"const", u"var",   u"new",    u"return", u"function",
            u"sub",   u"call",   u"and",     u"or",     u"not",   u"to",    u"step",  u"string", u"int",    u"object",
            u"byte",  u"public", u"private", u"static", u"final", u"true",  u"false", u"null",   u"nothing"}) {
        m.emplace(n, true);
      }
      return m;
    }();
    return words.contains(w);
  }

  // Does not create an entry, so reading unknown names uses up none of the variables bound.
  Variable* Find(std::size_t k) {
    auto it = vars_.find(Key(k));
    return it == vars_.end() ? nullptr : &it->second;
  }
  // Creates the entry on first use, and gives null with the truncated flag set once the bound is
  // reached. The pointer stays valid through later insertions, because unordered_map does not move
  // its elements.
  Variable* Slot(std::size_t k) {
    std::u16string key = Key(k);
    if (auto it = vars_.find(key); it != vars_.end()) return &it->second;
    if (vars_.size() >= bounds_.variables) {
      result_.truncated = true;
      return nullptr;
    }
    return &vars_.emplace(std::move(key), Variable{}).first->second;
  }
  // The name, "#" and the scope in two 16-bit halves: "$x" in scope 70000 becomes "$x#" and the
  // units 4464 and 1 (65536 + 4464). "#" cannot occur in a word, so name and scope cannot run
  // together. BacktickCarries builds the same key by hand, and the two must agree.
  std::u16string Key(std::size_t k) const {
    std::u16string key(t_.Text(k));
    key += u'#';
    key += static_cast<char16_t>(scope_[k] & 0xFFFF);
    key += static_cast<char16_t>(scope_[k] >> 16);
    return key;
  }
  void Count(std::size_t k, std::uint32_t times) {
    if (Variable* v = Slot(k)) v->assignments += times;
  }

  static bool IsAssignOp(View op) { return op == u"=" || op == u".=" || op == u"+=" || op == u"-=" || op == u"&="; }

  // Every assignment of the file, counted per variable (the first pass).
  void CountAssignments() {
    for (std::size_t k = 0; k < t_.size(); ++k) {
      const View text = t_.Text(k);
      if (t_[k].kind == Kind::Punct) {
        if (IsAssignOp(text) && k > 0) {
          std::size_t target = k - 1;
          if (t_.Is(target, u"]")) target = ElementTarget(target);
          // Only a plain "=" on the variable itself adds 1. A compound operator or an element
          // assignment adds 2, so the count can no longer be exactly 1, which is what Assign asks
          // for: "$a='x'" alone gives 1, with "$a.='y'" after it 3. A missing target is SIZE_MAX
          // and fails the first test.
          if (target < t_.size() && IsVariableToken(target)) Count(target, text == u"=" && target == k - 1 ? 1 : 2);
        } else if ((text == u"++" || text == u"--") && k > 0 && IsVariableToken(k - 1)) {
          Count(k - 1, 2);
        } else if (text == u"&" && k + 1 < t_.size() && t_[k + 1].kind == Kind::Var) {
          Count(k + 1, 2);  // by reference
        }
        continue;
      }
      if (t_[k].kind == Kind::Var && (text == u"$this" || IsSuperglobal(text))) continue;
      // Loops, parameters, list(): never one constant value.
      if (text == u"as" || text == u"each" || text == u"global" || text == u"static" || text == u"list") {
        // The window of 64 tokens keeps this linear. "list" goes on past its ")", so in
        // "list($a,$b)=$c" $c is counted too, which merely leaves it unfolded. "each" stops at
        // "in", as what follows is read, not assigned.
        for (std::size_t j = k + 1; j < t_.size() && t_[j].kind != Kind::End && j < k + 64; ++j) {
          if (t_.Is(j, u")") && text != u"list") break;
          if (IsVariableToken(j)) Count(j, 2);
          if (text == u"each" && t_.Is(j, u"in")) break;
        }
      } else if (text == u"for" && family_ == ScriptFamily::VbScript && k + 1 < t_.size() && IsVariableToken(k + 1)) {
        // The "=" of "For i=1 To 9" adds 1 more, so i ends at 3 and is not taken for the constant
        // 1.
        Count(k + 1, 2);
      } else if (text == u"function" || text == u"sub") {
        // The "(" may come up to four tokens later, which leaves room for a name and PHP's "&".
        // Parameters count twice because a caller may pass anything, whatever default the
        // declaration gives.
        std::size_t open = k + 1;
        while (open < t_.size() && open < k + 4 && !t_.Is(open, u"(")) ++open;
        if (!t_.Is(open, u"(")) continue;
        const std::size_t close = t_.Match(open, t_.size());
        for (std::size_t j = open + 1; j < close && j < open + 256; ++j) {
          if (IsVariableToken(j)) Count(j, 2);
        }
      }
    }
  }

  // For "$x[...]...=": the variable whose element is assigned, or SIZE_MAX.
  std::size_t ElementTarget(std::size_t close) const {
    std::size_t k = close;
    // Goes back over one index group per round. For "$x[1][2]=" the tokens are $x, [, 1, ], [, 2,
    // ] at 0 to 6: the "]" at 6 opens at 4, the one at 3 opens at 1, and token 0 is the variable.
    // The look-back stops after 255 tokens, so long indexes do not make the pass quadratic.
    while (k > 0 && t_.Is(k, u"]")) {
      std::size_t open = SIZE_MAX;
      for (std::size_t j = k; j-- > 0 && j + 256 > k;) {
        if (t_.Match(j, t_.size()) == k) {
          open = j;
          break;
        }
      }
      if (open == SIZE_MAX || open == 0) return SIZE_MAX;
      k = open - 1;
    }
    return k;
  }

  // ---- one statement, in order: executors first, then assignments ----
  void Statement(std::size_t begin, std::size_t end) {
    // Executors are checked before this statement's assignments take effect, so they see the
    // values from before it. After the first finding the checks stop for the rest of the text, but
    // assignments and uses go on, as the flow view still needs them.
    for (std::size_t k = begin; k < end && !result_.finding; ++k) CheckSinkAt(k, end);
    for (std::size_t k = begin; k < end; ++k) {
      const View text = t_.Text(k);
      if (t_[k].kind == Kind::Punct && IsAssignOp(text) && k > begin) {
        Assign(k, end);
      } else if ((text == u"as" && family_ == ScriptFamily::Php) || (text == u"in" && t_.Is(k - 2, u"each"))) {
        Loop(k, begin, end);
      }
    }
    RecordUses(begin, end);
  }

  void Assign(std::size_t op, std::size_t end) {
    std::size_t target = op - 1;
    const bool element = t_.Is(target, u"]");
    if (element) target = ElementTarget(target);
    if (target >= t_.size() || !IsVariableToken(target)) return;
    Variable* var = Slot(target);
    if (var == nullptr) return;
    // Stops at a bracket or comma of the outer level, so in "f($a='x',$b)" the value of $a is 'x'
    // alone.
    const std::size_t rhsEnd = GroupEnd(op + 1, end);
    Value value = Evaluate(op + 1, rhsEnd, 0);
    const View text = t_.Text(op);
    if (text == u"=" && !element) {
      // With more than one assignment the current value depends on branches and loops, which are
      // not followed, so the text is not kept as constant. The taint is: it follows text order,
      // and a later plain "=" replaces it.
      if (var->assignments != 1) value.known = false;
      Charge(value);
      var->value = std::move(value);
    } else {
      // An append or an element assignment keeps what was there, so taint adds up here instead of
      // being replaced, and the content counts as unknown.
      const bool tainted = var->value.tainted || value.tainted;
      var->value = Value::Unknown(tainted);
    }
  }

  // foreach (EXPR as $k => $v) / For Each v In EXPR: the loop's variables
  // carry what EXPR carries.
  void Loop(std::size_t k, std::size_t begin, std::size_t end) {
    // The loop's variables get the taint alone: their value changes from round to round, so they
    // are stored as unknown.
    bool tainted = false;
    if (family_ == ScriptFamily::Php) {
      std::size_t open = k;
      while (open > begin && !t_.Is(open, u"(")) --open;
      tainted = Evaluate(open + 1, k, 0).tainted;
      for (std::size_t j = k + 1; j < end && !t_.Is(j, u")"); ++j) {
        if (t_[j].kind == Kind::Var) {
          if (Variable* v = Slot(j)) v->value = Value::Unknown(tainted);
        }
      }
    } else {
      tainted = Evaluate(k + 1, end, 0).tainted;
      if (Variable* v = Slot(k - 1)) v->value = Value::Unknown(tainted);
    }
  }

  // The end of the expression starting at k: the first ")" "]" or "," of
  // its own level, or end.
  std::size_t GroupEnd(std::size_t k, std::size_t end) const {
    for (std::size_t j = k; j < end; ++j) {
      if (t_[j].kind != Kind::Punct) continue;
      const View text = t_.Text(j);
      if (text == u"(" || text == u"[") {
        // Jumps to the closing bracket, so commas inside a nested call are not seen: from "f" in
        // "f(a,b),c" the result is the second comma. An opener without a partner makes the
        // expression run to the end.
        j = t_.Match(j, end);
        if (j == end) return end;
      } else if (text == u")" || text == u"]" || text == u",") {
        return j;
      }
    }
    return end;
  }

  // Each use of a constant variable, for the flow view.
  void RecordUses(std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // An assignment's target is left as written; replacing it would turn "$a='x'" into "x='x'".
      if (!IsVariableToken(k) || (k + 1 < end && t_[k + 1].kind == Kind::Punct && IsAssignOp(t_.Text(k + 1)))) {
        continue;
      }
      const Variable* var = Find(k);
      if (var == nullptr || !var->value.known || var->value.isArray) continue;
      // Charged per use, not per variable: a value of 1,000 units used 3,000 times would add
      // 3,000,000 units to the view.
      if (!ChargeUnits(var->value.text.size())) return;
      // Statements and their tokens are visited in ascending order, which Render relies on.
      replacements_.push_back({k, var->value.text});
    }
  }

  // ---- executors ----
  void Flag(std::size_t k, View rule) {
    FlowFinding finding;
    finding.rule = u"flow:request>";
    finding.rule += rule;
    // The offset is that of the token at k in the view given to the analysis, not in the file's
    // original text.
    finding.offset = t_[k].begin;
    finding.length = t_[k].end - t_[k].begin;
    result_.finding = std::move(finding);
  }

  // The arguments of a call whose "(" is at open: their ranges.
  std::vector<std::pair<std::size_t, std::size_t>> Arguments(std::size_t open, std::size_t close) const {
    std::vector<std::pair<std::size_t, std::size_t>> args;
    std::size_t start = open + 1;
    while (start <= close) {
      // In "f(a,b)" with "(" at token 1 and ")" at 5 the ranges are [2, 3) and [4, 5). An empty
      // pair of brackets gives one empty range, not none, so callers that need a true argument
      // count test for it first.
      const std::size_t stop = std::min(GroupEnd(start, close), close);
      args.emplace_back(start, stop);
      if (stop >= close) break;
      start = stop + 1;
    }
    return args;
  }

  // An included file's name must come from the request from its start: a
  // folder of the program's own before it is a plugin loader's form.
  bool IncludeCarries(std::size_t from, std::size_t to) {
    const Value path = Evaluate(from, to, 0);
    // "include 'inc/'.$_get['p']" starts with constant text and does not count; "include
    // $_get['p'].'.php'" does.
    return path.tainted && !path.constPrefix;
  }

  bool ArgsCarry(SinkArgs which, std::size_t from, std::size_t to, bool parenthesised) {
    std::vector<std::pair<std::size_t, std::size_t>> args;
    // Arguments wants the index of the opening bracket and starts one token after it. Without
    // brackets, from - 1 is the executor's own word, which serves the same purpose.
    if (parenthesised || from < to) args = Arguments(from - 1, to);
    if (args.empty()) return false;
    const auto tainted = [&](std::size_t i) {
      return i < args.size() && Evaluate(args[i].first, args[i].second, 0).tainted;
    };
    switch (which) {
      case SinkArgs::First: return tainted(0);
      case SinkArgs::Callable:
        // [$object, 'method'] names a method of the program's own.
        return !t_.Is(args[0].first, u"[") && !t_.Is(args[0].first, u"array") && tainted(0);
      case SinkArgs::FirstTwo: return tainted(0) && tainted(1);
      case SinkArgs::PregE: {
        const Value pattern = Evaluate(args[0].first, args[0].second, 0);
        if (!pattern.known || pattern.text.size() < 2) return false;
        // The pattern's first unit is its delimiter, and what follows its last occurrence is the
        // modifiers. In "/x/e" the last "/" is at 2 and an "e" follows, so the replacement is run
        // as code and its taint decides; "/x/i" gives false. An unknown pattern gives false as
        // well.
        const std::size_t close = pattern.text.find_last_of(pattern.text.front());
        if (close == 0 || close == std::u16string::npos || pattern.text.find(u'e', close) == std::u16string::npos) {
          return false;
        }
        return tainted(1);
      }
      case SinkArgs::Any:
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (tainted(i)) return true;
        }
        return false;
    }
    return false;
  }

  // Whether a `command` names request input or a variable it flows in.
  bool BacktickCarries(std::size_t k) {
    const View text = t_.Text(k);
    // The command is a single token, so its variables are picked out of the text here. $_server
    // counts whatever its key, unlike in ReadVariable.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != u'$') continue;
      std::size_t j = i + 1;
      while (j < text.size() && IsWordUnit(text[j])) ++j;
      const View name = text.substr(i, j - i);
      if (IsSuperglobal(name) || name == u"$_server") return true;
      std::u16string key(name);
      key += u'#';
      key += static_cast<char16_t>(scope_[k] & 0xFFFF);
      key += static_cast<char16_t>(scope_[k] >> 16);
      if (const auto it = vars_.find(key); it != vars_.end() && it->second.value.tainted) return true;
      i = j - 1;
    }
    return false;
  }

  // Checks a call named by the (constant) text name at k.
  bool CheckNamedSink(std::size_t k, View name, std::size_t end) {
    const auto& sinks = PhpSinks();
    const auto it = sinks.find(name);
    if (it == sinks.end()) return false;
    const bool include = it->second.rule == u"include";
    if (t_.Is(k + 1, u"(")) {
      const std::size_t close = t_.Match(k + 1, end);
      // include is a language construct, not a function: with more text after the ")", as in
      // "include('a').$x", the operand is the whole rest of the statement, so that is what gets
      // judged.
      if (include && close + 1 < end) return IncludeCarries(k + 1, end) && (Flag(k, u"include"), true);
      if (include ? IncludeCarries(k + 2, close) : ArgsCarry(it->second.args, k + 2, close, true)) {
        Flag(k, it->second.rule);
        return true;
      }
    } else if (include && IncludeCarries(k + 1, end)) {
      Flag(k, u"include");
      return true;
    }
    return false;
  }

  void CheckSinkAt(std::size_t k, std::size_t end) {
    const Token& tok = t_[k];
    const View text = t_.Text(k);
    // In PHP "." joins strings, so a name after it is still a function call; the test further down
    // takes only "->" and "::" as marks of a member there.
    const bool member = t_.Is(k - 1, u"->") || t_.Is(k - 1, u"::") || t_.Is(k - 1, u".");
    const bool declared = t_.Is(k - 1, u"function") || t_.Is(k - 1, u"new") || t_.Is(k - 1, u"const");
    if (family_ == ScriptFamily::Php) {
      if (tok.kind == Kind::Backtick) {
        // SQL names quoted in double-quoted text ("FROM `$table`", "(`$a`,
        // `$b`)") read as backticks too: a command stands where a value
        // starts, after =, @, echo, print, return, ? or :, or alone.
        const bool valueStart = k == 0 || t_[k - 1].kind == Kind::End || t_.Is(k - 1, u"=") || t_.Is(k - 1, u"@") ||
                                t_.Is(k - 1, u"echo") || t_.Is(k - 1, u"print") || t_.Is(k - 1, u"return") ||
                                t_.Is(k - 1, u"?") || t_.Is(k - 1, u":");
        // Two backtick texts joined by "." read as an SQL table and column name, not as a command.
        const bool qualifiedName = t_.Is(k + 1, u".") && k + 2 < t_.size() && t_[k + 2].kind == Kind::Backtick;
        if (valueStart && !qualifiedName && BacktickCarries(k)) Flag(k, u"shell");
        return;
      }
      if (tok.kind == Kind::Word && !declared && !(member && !t_.Is(k - 1, u"."))) {
        CheckNamedSink(k, text, end);
        return;
      }
      if (tok.kind == Kind::Var && !member) {
        // A call through a variable: $f(...), $_GET['f'](...).
        std::size_t j = k + 1;
        while (t_.Is(j, u"[") || t_.Is(j, u"{")) {
          const std::size_t m = t_.Match(j, end);
          if (m >= end) return;
          j = m + 1;
        }
        if (!t_.Is(j, u"(") || declared) return;
        // Text of a double-quoted string the view dropped the quotes of
        // ("by $row[x]($y)", "$op(" . $z): a word before it, or no
        // argument after it.
        if (k > 0 && t_[k - 1].kind == Kind::Word && !IsStatementWord(t_.Text(k - 1))) return;
        if (t_.Is(j + 1, u".") || t_.Is(j + 1, u",")) return;
        // If the request chooses the function, the call is flagged whatever its arguments are. A
        // constant name is looked up like a written one: after "$f='system'", "$f(...)" is checked
        // as system. CheckNamedSink expects the "(" right after k, hence the test that no index
        // lies between.
        const Value callee = Evaluate(k, j, 0);
        if (callee.tainted) {
          Flag(k, u"call");
        } else if (callee.known && !callee.isArray && j == k + 1) {
          CheckNamedSink(k, callee.text, end);
        }
        return;
      }
      // A "(" after a word, ")" or "]" belongs to a call or a control statement. Elsewhere it may
      // group a function's name, and that is the case when a second "(" follows its ")".
      if (tok.kind == Kind::Punct && text == u"(" &&
          (k == 0 || t_[k - 1].kind == Kind::End ||
           (t_[k - 1].kind == Kind::Punct && !t_.Is(k - 1, u")") && !t_.Is(k - 1, u"]")))) {
        // ('as'.'sert')(...)
        const std::size_t close = t_.Match(k, end);
        if (close + 1 < end && t_.Is(close + 1, u"(")) {
          const Value callee = Evaluate(k + 1, close, 0);
          if (callee.tainted) {
            Flag(k, u"call");
          } else if (callee.known && !callee.isArray) {
            const auto it = PhpSinks().find(callee.text);
            const std::size_t args = t_.Match(close + 1, end);
            if (it != PhpSinks().end() && ArgsCarry(it->second.args, close + 2, args, true)) Flag(k, it->second.rule);
          }
        }
      }
      return;
    }
    if (tok.kind != Kind::Word || t_.Is(k - 1, u"function")) return;
    View rule;
    SinkArgs args = SinkArgs::First;
    if (family_ == ScriptFamily::VbScript) {
      // Outside a member call only: "conn.execute" on a database object runs a query, not script.
      if (!member && (text == u"execute" || text == u"executeglobal" || text == u"eval")) rule = text;
      if (member && (text == u"run" || text == u"exec" || text == u"shellexecute")) rule = u"shell.run";
    } else {
      if (text == u"eval") rule = member ? View(u"scriptengine.eval") : View(u"eval");
      if (text == u"exec" && member) {
        // "exec" is also the matching method of JavaScript patterns, so it counts only with
        // "getruntime" among the seven tokens before it. In "runtime.getruntime().exec(" it stands
        // four tokens back.
        for (std::size_t j = k; j-- > 0 && j + 8 > k;) {
          if (t_.Is(j, u"getruntime")) rule = u"runtime.exec";
        }
      }
      if (text == u"processbuilder" && t_.Is(k - 1, u"new")) rule = u"processbuilder", args = SinkArgs::Any;
      if (text == u"start" && member && t_.Is(k - 2, u"process")) rule = u"process.start", args = SinkArgs::Any;
      if (text == u"load" && member && t_.Is(k - 2, u"assembly")) rule = u"assembly.load";
      if (text == u"defineclass") rule = u"defineclass", args = SinkArgs::Any;
      if (text == u"processbuilder" && !t_.Is(k - 1, u"new")) rule = {};
    }
    if (rule.empty()) return;
    const bool parenthesised = t_.Is(k + 1, u"(") && t_.Match(k + 1, end) < end;
    // Without brackets, as in "execute request(...)", the arguments run to the end of the
    // statement, and request input in one of them is enough.
    if (parenthesised ? ArgsCarry(args, k + 2, t_.Match(k + 1, end), true)
                      : ArgsCarry(SinkArgs::Any, k + 1, end, false)) {
      Flag(k, rule);
    }
  }

  // ---- expressions ----
  bool Spend(std::size_t steps) {
    // Evaluate pays for the length of its range on each call, at least 1, so nested brackets
    // walked again at every level are paid for each time. Once the budget is 0, later calls fail
    // at once and their values are unknown.
    if (steps > workBudget_) {
      workBudget_ = 0;
      result_.truncated = true;
      return false;
    }
    workBudget_ -= steps;
    return true;
  }
  bool ChargeUnits(std::size_t units) {
    if (units > foldedBudget_) {
      foldedBudget_ = 0;
      result_.truncated = true;
      return false;
    }
    foldedBudget_ -= units;
    return true;
  }
  void Charge(Value& v) {
    std::size_t units = v.text.size();
    // One unit is added per element, so an array of empty strings has a price too. A value that
    // cannot be paid for loses its content but keeps its taint.
    for (const auto& e : v.elements) units += e.size() + 1;
    if (v.known && !ChargeUnits(units)) {
      v.known = false;
      v.text.clear();
      v.elements.clear();
    }
  }
  // The bound of a single value, apart from the budget of the run. What is too large becomes
  // unknown with its taint kept, so callers may go on with v either way.
  bool Fits(Value& v) {
    if (v.text.size() <= bounds_.valueUnits && v.elements.size() <= bounds_.arrayElements) return true;
    result_.truncated = true;
    v = Value::Unknown(v.tainted);
    return false;
  }

  // In PHP "+" adds numbers, so it does not join text there. Outside PHP "." is member access and
  // is left for Call to follow.
  bool IsConcat(View op) const {
    if (family_ == ScriptFamily::Php) return op == u".";
    if (family_ == ScriptFamily::VbScript) return op == u"&" || op == u"+";
    return op == u"+";
  }
  // Operators whose result carries no text of the request (a truth value
  // or a number).
  static bool EndsFlow(View op) {
    return op == u"==" || op == u"!=" || op == u"===" || op == u"!==" || op == u"<" || op == u">" || op == u"<=" ||
           op == u">=" || op == u"<>" || op == u"instanceof" || op == u"&&" || op == u"||" || op == u"and" ||
           op == u"or" || op == u"not" || op == u"=";
  }

  // Splits the range [begin, end) at its own level and hands the parts to Piece, which comes back
  // here for what lies inside brackets. Running out of work or nesting gives an unknown, untainted
  // value and sets the truncated flag.
  Value Evaluate(std::size_t begin, std::size_t end, std::size_t depth) {
    if (!Spend(end > begin ? end - begin : 1)) return Value::Unknown();
    if (depth > bounds_.nesting) {
      result_.truncated = true;
      return Value::Unknown();
    }
    // Split at this level: a ternary or null-coalescing operator carries
    // either side; comparisons and arithmetic end the flow; concatenation
    // and XOR join pieces.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    bool xorJoin = false, plusInPhp = false;
    std::size_t start = begin;
    for (std::size_t k = begin; k < end; ++k) {
      const View text = t_.Text(k);
      if (t_[k].kind == Kind::Punct) {
        if (text == u"(" || text == u"[") {
          k = t_.Match(k, end);
          if (k >= end) break;
          continue;
        }
        if (text == u"?" || text == u"??" || (text == u"?" && t_.Is(k + 1, u":"))) {
          Value either = Value::Unknown();
          std::size_t from = k + 1;
          // The parts between the colons are judged one by one, and taint in one is enough:
          // "$a?$_get['x']:'d'" is tainted through its first part. The loop includes j == end to
          // close the last part. The result is not folded, as the condition is not worked out.
          for (std::size_t j = k + 1; j <= end; ++j) {
            if (j == end || t_.Is(j, u":")) {
              either.tainted = either.tainted || Evaluate(from, j, depth + 1).tainted;
              from = j + 1;
            }
          }
          if (text == u"??") either.tainted = either.tainted || Evaluate(begin, k, depth + 1).tainted;
          return either;
        }
        if (EndsFlow(text)) return Value::Unknown();
        if (text == u"+" && family_ == ScriptFamily::Php) plusInPhp = true;
        if (IsConcat(text) || text == u"^") {
          xorJoin = xorJoin || text == u"^";
          pieces.emplace_back(start, k);
          start = k + 1;
        }
      } else if (t_[k].kind == Kind::Word &&
                 (text == u"and" || text == u"or" || text == u"xor" || text == u"instanceof" || text == u"mod")) {
        if (text != u"xor") return Value::Unknown();
        xorJoin = true;
        pieces.emplace_back(start, k);
        start = k + 1;
      }
    }
    if (plusInPhp) return Value::Unknown();
    pieces.emplace_back(start, end);
    if (pieces.size() == 1) return Piece(begin, end, depth);
    Value joined = Value::Const({});
    bool firstPiece = true;
    // One unknown part makes the whole unknown, but the loop goes on to gather the taint of the
    // parts after it. With $b = 'b', "'a'.$b.'c'" gives "abc". The result of an XOR is not
    // computed: it stays unknown and carries the taint of both sides.
    for (const auto& [b, e] : pieces) {
      Value part = Piece(b, e, depth + 1);
      // Only the first piece decides. Its own constPrefix passes on, so a path begun in a
      // variable, as in "$d='inc/'.$x;include $d.$y", still counts as starting in a folder of the
      // program.
      if (firstPiece) joined.constPrefix = (part.known && !part.isArray && !part.text.empty()) || part.constPrefix;
      firstPiece = false;
      joined.tainted = joined.tainted || part.tainted;
      if (joined.known && part.known && !part.isArray && !xorJoin) {
        joined.text += part.text;
        if (!Fits(joined)) joined.known = false;
      } else {
        joined.known = false;
      }
    }
    if (!joined.known) joined.text.clear();
    if (xorJoin) joined.constPrefix = false;
    return joined;
  }

  Value Literal(std::size_t k) const {
    const View text = t_.Text(k);
    std::u16string s;
    const std::size_t close = text.size() >= 2 && text.back() == text.front() ? text.size() - 1 : text.size();
    for (std::size_t i = 1; i < close; ++i) {
      // Only an escaped quote or backslash loses its backslash, as in PHP's single-quoted strings;
      // in 'a\n' both units stay. A literal without its closing quote gives everything after the
      // opening one.
      if (text[i] == u'\\' && i + 1 < close && (text[i + 1] == u'\'' || text[i + 1] == u'\\')) ++i;
      s += text[i];
    }
    return Value::Const(std::move(s));
  }

  // Whether the request flows out of the variable or superglobal at k read
  // with the index range [indexFrom, indexTo).
  Value ReadVariable(std::size_t k, std::size_t indexFrom, std::size_t indexTo, std::size_t depth) {
    const View name = t_.Text(k);
    if (IsSuperglobal(name)) return Value::Unknown(true);
    if (name == u"$_server") {
      if (indexFrom >= indexTo) return Value::Unknown();
      const Value key = Evaluate(indexFrom, indexTo, depth + 1);
      // Request headers appear in $_server under keys starting with "HTTP_", lower case in the
      // view. Another key, or one that is not constant, does not taint.
      return Value::Unknown(key.known && key.text.starts_with(u"http_"));
    }
    const Variable* var = Find(k);
    if (var == nullptr) return Value::Unknown();
    Value value = var->value;
    // The look at indexFrom - 1 tells "$a[]" from a plain "$a": both come with an empty range, but
    // only the first has a "[" before it.
    if (indexFrom < indexTo || t_.Is(indexFrom - 1, u"[")) {
      const Value key = indexFrom < indexTo ? Evaluate(indexFrom, indexTo, depth + 1) : Value::Unknown();
      // The index must be 1 to 6 decimal digits, so std::stoul can neither throw nor overflow. An
      // index past the last element, or one that is unknown, gives an unknown value with the
      // array's taint.
      if (value.known && value.isArray && key.known && !key.text.empty() &&
          std::all_of(key.text.begin(), key.text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }) &&
          key.text.size() < 7) {
        const std::size_t i = std::stoul(std::string(key.text.begin(), key.text.end()));
        if (i < value.elements.size()) {
          Value element = Value::Const(value.elements[i]);
          // Taint is kept per array, not per element, so a constant element of a tainted array is
          // tainted too.
          element.tainted = value.tainted;
          return element;
        }
      }
      return Value::Unknown(value.tainted);
    }
    return value;
  }

  bool IsRequestHead(std::size_t k, std::size_t end) const {
    if (family_ == ScriptFamily::Php || !t_.Is(k, u"request")) return false;
    if (t_.Is(k + 1, u".") && k + 2 < end) return IsServerRequestMember(t_.Text(k + 2));
    if (t_.Is(k + 1, u"[")) return true;
    // What "request(...)" means is up to the caller, since the same text may be a call of the
    // program's own function.
    if (t_.Is(k + 1, u"(")) return requestCalls_ == RequestCalls::Request;
    return false;
  }

  Value Piece(std::size_t begin, std::size_t end, std::size_t depth) {
    // Prefixes that change nothing: @, &, (string) casts; others end the flow.
    while (begin < end && (t_.Is(begin, u"@") || t_.Is(begin, u"&") || t_.Is(begin, u"+"))) ++begin;
    if (begin + 2 < end && t_.Is(begin, u"(") && t_[begin + 1].kind == Kind::Word && t_.Is(begin + 2, u")") &&
        family_ != ScriptFamily::VbScript) {
      const View cast = t_.Text(begin + 1);
      // "(int)$_get['n']" yields a number and carries no request text, so the flow ends;
      // "(string)" is stepped over.
      if (cast != u"string") return Value::Unknown();
      begin += 3;
    }
    if (begin >= end) return Value::Const({});  // a literal "" the view dropped
    const Token& first = t_[begin];
    const View text = t_.Text(begin);
    if (first.kind == Kind::Literal && begin + 1 == end) return Literal(begin);
    if (first.kind == Kind::Backtick) {
      Value v = Value::Unknown();
      return v;
    }
    if (first.kind == Kind::Punct && text == u"(") {
      const std::size_t close = t_.Match(begin, end);
      if (close + 1 == end) return Evaluate(begin + 1, close, depth + 1);
      return Value::Unknown(Evaluate(begin + 1, std::min(close, end), depth + 1).tainted && close + 1 < end &&
                            t_.Is(close + 1, u"["));
    }
    if (first.kind == Kind::Punct && text == u"[" && t_.Match(begin, end) + 1 == end) {
      return ArrayOf(begin + 1, end - 1, depth);
    }
    // Outside PHP a bare word counts as a variable once it has an entry; otherwise it goes on to
    // Call. The request test keeps a parameter named "request" a source although it has an entry.
    if (first.kind == Kind::Var ||
        (first.kind == Kind::Word && IsVariableToken(begin) && Find(begin) != nullptr && !IsRequestHead(begin, end))) {
      // A variable, with its indexes.
      std::size_t j = begin + 1;
      std::size_t indexFrom = j, indexTo = j;
      bool first_index = true;
      // VBScript indexes arrays with round brackets, so outside PHP "a(0)" on a known variable is
      // read as an index.
      while (j < end && (t_.Is(j, u"[") || t_.Is(j, u"{") || (family_ != ScriptFamily::Php && t_.Is(j, u"(")))) {
        const std::size_t m = t_.Match(j, end);
        if (m >= end) break;
        if (first_index) indexFrom = j + 1, indexTo = m, first_index = false;
        j = m + 1;
      }
      Value v = ReadVariable(begin, indexFrom, indexTo, depth);
      if (j == end) return v;
      // Members and calls on it: a string method keeps what flows in it.
      return Value::Unknown(v.tainted && !t_.Is(j, u"->") && family_ != ScriptFamily::Php);
    }
    if (first.kind == Kind::Word) return Call(begin, end, depth);
    // Negation gives a number or a truth value, which carries no text.
    if (first.kind == Kind::Punct && (text == u"-" || text == u"!")) return Value::Unknown();
    // Bare text: a double-quoted literal whose quotes the view dropped.
    return BareText(begin, end);
  }

  // Double-quoted text interpolates variables: it carries what they carry.
  Value BareText(std::size_t begin, std::size_t end) {
    bool plain = true, tainted = false;
    for (std::size_t k = begin; k < end; ++k) {
      // The equal bounds k + 1 pass no index, so the variable is read as a whole.
      if (t_[k].kind == Kind::Var) tainted = tainted || ReadVariable(k, k + 1, k + 1, 0).tainted;
      if (t_[k].kind == Kind::Var || t_[k].kind == Kind::Literal || t_.Is(k, u"(")) plain = false;
    }
    if (!plain) return Value::Unknown(tainted && family_ == ScriptFamily::Php);
    // Cut from the view as one slice, so the spaces between the tokens stay. The range must not be
    // empty, which Piece has ruled out.
    return Value::Const(std::u16string(view_.substr(t_[begin].begin, t_[end - 1].end - t_[begin].begin)));
  }

  Value ArrayOf(std::size_t from, std::size_t to, std::size_t depth) {
    Value array = Value::Const({});
    array.isArray = true;
    if (from >= to) return array;
    for (const auto& [b, e] : Arguments(from - 1, to)) {
      std::size_t valueFrom = b;
      for (std::size_t k = b; k < e; ++k) {
        // Moves past the key: ['a'=>'x','b'=>'y'] gives the elements x and y.
        if (t_.Is(k, u"=>")) valueFrom = k + 1;
      }
      Value element = Evaluate(valueFrom, e, depth + 1);
      array.tainted = array.tainted || element.tainted;
      // An unknown or nested element makes the whole array unknown, because positions after it
      // could no longer be trusted; the loop still gathers taint.
      if (array.known && element.known && !element.isArray) {
        array.elements.push_back(std::move(element.text));
        if (!Fits(array)) array = Value::Unknown(array.tainted);
      } else {
        array.known = false;
      }
    }
    if (!array.known) array.elements.clear();
    return array;
  }

  // A word starting a piece: a call (of a chain a.b.c(...)), the request,
  // or bare text.
  Value Call(std::size_t begin, std::size_t end, std::size_t depth) {
    if (IsRequestHead(begin, end)) return Value::Unknown(true);
    // The chain's last name before its first call.
    std::size_t k = begin;
    std::u16string chain(t_.Text(k));
    // Follows a dotted name to the name that is called: for "encoding.ascii.getstring(" k ends at
    // "getstring", and chain holds the full name with "." for every separator. On the way, a
    // "request" inside the chain, as in "context.request.form", is a source.
    while (k + 2 < end && (t_.Is(k + 1, u".") || t_.Is(k + 1, u"::") || t_.Is(k + 1, u"->")) &&
           t_[k + 2].kind == Kind::Word) {
      if (family_ == ScriptFamily::Php && t_.Is(k + 1, u".")) break;
      k += 2;
      if (t_.Is(k, u"request") && IsRequestHead(k, end)) return Value::Unknown(true);
      chain += u'.';
      chain += t_.Text(k);
    }
    if (!t_.Is(k + 1, u"(")) {
      if (family_ == ScriptFamily::VbScript && t_[k].kind == Kind::Word && k + 1 < end && k == begin &&
          IsVbCallName(t_.Text(k))) {
        return CallWith(t_.Text(k), chain, k + 1, end, false, depth);  // "Chr 101" style
      }
      return k == begin ? BareText(begin, end) : Value::Unknown();
    }
    const std::size_t close = t_.Match(k + 1, end);
    if (close >= end) return Value::Unknown();
    Value v = CallWith(t_.Text(k), chain, k + 2, close, true, depth);
    if (close + 1 == end) return v;
    // Indexing or a method on the call's result keeps what flows in it.
    if (t_.Is(close + 1, u"[") || (family_ != ScriptFamily::Php && t_.Is(close + 1, u"."))) {
      return Value::Unknown(v.tainted);
    }
    return Value::Unknown();
  }

  // Words that may stand before a call through a variable in real code. After another word, "$f("
  // is taken for text of a double-quoted string.
  static bool IsStatementWord(View w) {
    return w == u"return" || w == u"echo" || w == u"print" || w == u"else" || w == u"and" || w == u"or" ||
           w == u"xor" || w == u"do";
  }

  static bool IsVbCallName(View name) { return name == u"chr" || name == u"chrw"; }

  Value CallWith(View name, const std::u16string& chain, std::size_t from, std::size_t to, bool parenthesised,
                 std::size_t depth) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (parenthesised) {
      if (from < to) ranges = Arguments(from - 1, to);
    } else {
      ranges.emplace_back(from, to);
    }
    std::vector<Value> args;
    bool tainted = false;
    for (const auto& [b, e] : ranges) {
      args.push_back(Evaluate(b, e, depth + 1));
      tainted = tainted || args.back().tainted;
    }
    // Null unless the argument is there and is constant text. A fold below runs only if what it
    // needs is not null; otherwise the result stays unknown, tainted when the function passes its
    // input on.
    const auto text = [&](std::size_t i) -> const std::u16string* {
      return i < args.size() && args[i].known && !args[i].isArray ? &args[i].text : nullptr;
    };
    // Sources.
    if (name == u"getallheaders" || name == u"apache_request_headers") return Value::Unknown(true);
    // filter_input(INPUT_POST, 'x') without a filter gives the raw input.
    if (name == u"filter_input" && args.size() == 2 && ranges.size() == 2 &&
        (t_.Is(ranges[0].first, u"input_post") || t_.Is(ranges[0].first, u"input_get") ||
         t_.Is(ranges[0].first, u"input_cookie") || t_.Is(ranges[0].first, u"input_request"))) {
      return Value::Unknown(true);
    }
    if ((name == u"file_get_contents" || name == u"fopen" || name == u"file") && text(0) != nullptr &&
        *text(0) == u"php://input") {
      return Value::Unknown(true);
    }
    // The elements are evaluated a second time here, as array elements. For nested arrays this
    // repeats at each level, and the work budget bounds it.
    if (name == u"array") return ArrayOf(from, to, depth);
    // Constant folding.
    Value folded = Value::Unknown(tainted && Propagates(name));
    if (name == u"strrev" || name == u"strreverse") {
      if (const auto* s = text(0)) folded = Value::Const(Reverse(*s));
    } else if (name == u"str_rot13") {
      if (const auto* s = text(0)) folded = Value::Const(Rot13(*s));
    } else if (name == u"strtolower" || name == u"strtoupper" || name == u"lcase" || name == u"ucase" ||
               name == u"trim" || name == u"strval" || name == u"cstr") {
      if (const auto* s = text(0)) folded = Value::Const(*s);  // the view is folded already
    } else if (name == u"chr" || name == u"chrw") {
      if (const auto* s = text(0);
          s != nullptr && !s->empty() && s->size() < 6 &&
          std::all_of(s->begin(), s->end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        const unsigned long code = std::stoul(std::string(s->begin(), s->end()));
        if (code > 0 && code < 0xD800) {
          char16_t c = static_cast<char16_t>(code);
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
          folded = Value::Const(std::u16string(1, c));
        }
      }
    } else if (name == u"str_replace" || name == u"str_ireplace" || name == u"replace") {
      // The orders differ: replace(subject, search, with) against str_replace(search, with,
      // subject). str_replace('x','','hxexy') gives "hey". A "replace" with two arguments lacks
      // the third and is not folded.
      const bool vb = name == u"replace";
      const auto* subject = text(vb ? 0 : 2);
      const auto* search = text(vb ? 1 : 0);
      const auto* with = text(vb ? 2 : 1);
      // An empty search text would be found at the same place again and again without at moving
      // on.
      if (subject != nullptr && search != nullptr && with != nullptr && !search->empty()) {
        std::u16string out;
        std::size_t at = 0;
        for (std::size_t hit; (hit = subject->find(*search, at)) != std::u16string::npos; at = hit + search->size()) {
          out.append(*subject, at, hit - at);
          out += *with;
          // Stops the growth early; the value is over the bound, so Fits discards it at the end.
          if (out.size() > bounds_.valueUnits) break;
        }
        out.append(*subject, std::min(at, subject->size()));
        folded = Value::Const(std::move(out));
      }
    } else if (name == u"explode" || name == u"split" || name == u"str_split") {
      // explode(separator, text), Split(text[, separator]), str_split(text).
      const bool vb = name == u"split";
      const std::u16string* subject = text(name == u"explode" ? 1 : 0);
      const std::u16string* separator = name == u"str_split" ? nullptr : text(vb ? 1 : 0);
      const std::u16string space = u" ";
      if (vb && args.size() < 2) separator = &space;
      if (subject != nullptr && (name == u"str_split" || (separator != nullptr && !separator->empty()))) {
        folded = Value::Const({});
        folded.isArray = true;
        if (name == u"str_split") {
          for (const char16_t c : *subject) folded.elements.emplace_back(1, c);
        } else {
          std::size_t at = 0;
          for (std::size_t hit; (hit = subject->find(*separator, at)) != std::u16string::npos;
               at = hit + separator->size()) {
            folded.elements.emplace_back(subject->substr(at, hit - at));
          }
          // The rest after the last separator is an element even when empty: "a," gives "a" and
          // "".
          folded.elements.emplace_back(subject->substr(std::min(at, subject->size())));
        }
      }
    } else if (name == u"implode" || name == u"join") {
      // implode(glue, array), implode(array), Join(array[, delimiter]),
      // String.join(delimiter, elements...).
      const bool javaJoin = chain.ends_with(u"string.join");
      const Value* array = nullptr;
      // VBScript's Join puts a space between elements when no delimiter is given; PHP's implode
      // puts nothing.
      std::u16string glue = family_ == ScriptFamily::VbScript ? u" " : u"";
      bool glueKnown = true;
      if (javaJoin && args.size() >= 2) {
        glueKnown = text(0) != nullptr;
        if (glueKnown) glue = *text(0);
        if (args.size() == 2 && args[1].isArray) {
          array = &args[1];
        } else {
          folded = Value::Const({});
          for (std::size_t i = 1; i < args.size() && folded.known; ++i) {
            if (text(i) == nullptr) folded = Value::Unknown(tainted);
            // The glue goes before each element but the first: string.join('-','a','b') gives
            // "a-b".
            if (folded.known) folded.text += (i > 1 ? glue : u"") + *text(i);
          }
        }
      } else {
        // The array and the glue are told apart by type, not by place, so implode(glue, array) and
        // Join(array, delimiter) take the same path.
        for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
          if (args[i].isArray) {
            array = &args[i];
          } else if (args[i].known) {
            glue = args[i].text;
          } else {
            glueKnown = false;
          }
        }
        if (args.size() == 1 && family_ != ScriptFamily::VbScript) glue.clear();
      }
      if (array != nullptr && array->known && glueKnown) {
        folded = Value::Const({});
        for (std::size_t i = 0; i < array->elements.size(); ++i) {
          if (i > 0) folded.text += glue;
          folded.text += array->elements[i];
          if (folded.text.size() > bounds_.valueUnits) break;
        }
      }
    }
    // Value::Const starts untainted, so the taint is put back here. It has to come before Fits,
    // which carries it over when the value is too long.
    folded.tainted = tainted && Propagates(name);
    Fits(folded);
    return folded;
  }

  // ---- the flow view ----
  void Render() {
    std::u16string out;
    out.reserve(view_.size());
    std::size_t at = 0;
    // Needs the replacements in ascending order and without overlap, as at only moves forward. For
    // "$a='x';eval($a)" the result is "$a='x';eval(x)": the value goes in without quotes.
    for (const auto& [k, value] : replacements_) {
      out.append(view_.substr(at, t_[k].begin - at));
      out += value;
      at = t_[k].end;
    }
    out.append(view_.substr(at));
    result_.view = std::move(out);
  }

  // Refers to the caller's text, which must live as long as this object.
  View view_;
  ScriptFamily family_;
  RequestCalls requestCalls_;
  FlowBounds bounds_;
  Tokens t_;
  // One entry per token; the variable lookups read it through Key.
  std::vector<std::uint32_t> scope_;
  std::unordered_map<std::u16string, Variable> vars_;
  std::vector<std::pair<std::size_t, std::u16string>> replacements_;
  std::size_t foldedBudget_ = 0;
  std::size_t workBudget_ = 0;
  FlowAnalysis result_;
};

}  // namespace

// Expects text with folded letters, as the deep view gives it, because the name tables are in
// lower case. Offsets in the result refer to that text.
FlowAnalysis AnalyseFlow(std::u16string_view deepView, ScriptFamily family, RequestCalls requestCalls,
                         const FlowBounds& bounds) {
  return Analysis(deepView, family, requestCalls, bounds).Run();
}

std::u16string FlowSourceView(std::u16string_view text, ScriptFamily family, bool* truncated) {
  // Outside VBScript, ";" and braces mark the statements, so the text can be viewed in one go. A
  // VBScript statement ends with its line, and the deep view removes line breaks, so each line is
  // viewed on its own and a "\n" is put back after it.
  if (family != ScriptFamily::VbScript) {
    return BuildDeepView(text, family, DeepViewBoundsFor(text.size()), truncated);
  }
  // Line by line: a line ending in "_" goes on in the next.
  const DeepViewBounds whole = DeepViewBoundsFor(text.size());
  // The lines share the decoding budget of the whole text, so splitting it into many lines does
  // not multiply what may be decoded.
  std::size_t decodedLeft = whole.decodedUnits;
  std::u16string out;
  std::u16string line;
  bool cut = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(u"\r\n", start);
    if (stop == std::u16string_view::npos) stop = text.size();
    std::u16string_view piece = text.substr(start, stop - start);
    const std::size_t lastKept = piece.find_last_not_of(u" \t");
    const bool continued = lastKept != std::u16string_view::npos && piece[lastKept] == u'_' &&
                           (lastKept == 0 || piece[lastKept - 1] == u' ' || piece[lastKept - 1] == u'\t');
    if (continued) {
      line.append(piece.substr(0, lastKept));
      line += u' ';
    } else {
      line.append(piece);
      if (!line.empty()) {
        bool lineCut = false;
        const std::u16string view =
            BuildDeepView(line, family, DeepViewBounds{line.size() + decodedLeft, decodedLeft}, &lineCut);
        cut = cut || lineCut;
        // What a line used is measured by how far its view outgrew it: 100 units that became 250
        // cost 150, and a view that shrank costs nothing. std::min keeps the unsigned budget from
        // wrapping below 0.
        decodedLeft -= std::min(decodedLeft, view.size() > line.size() ? view.size() - line.size() : 0);
        out += view;
        out += u'\n';
      }
      line.clear();
    }
    if (stop == text.size()) break;
    start = stop + 1;
  }
  if (truncated != nullptr) *truncated = cut;
  return out;
}

}  // namespace vestrel
