// The flow view: constants followed through variables, request input
// followed into executors, per language; each technique with a clean
// look-alike that must not be flagged.
#include "scanner/deep/flow_view.h"

#include <gtest/gtest.h>

#include <string>

#include "scanner/deep/deep_pass.h"
#include "scanner/deep/deep_view.h"

namespace vestrel {
namespace {

// Makes UTF-16 text comparable with the plain literals of the tables. Each unit from 0x80 up
// becomes one '?', so the length stays the same and a surrogate pair gives two.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Runs the steps in the order they depend on each other: the decoded text decides the script
// family, and text and family together give the view that is analysed. Text and view end with this
// call, so the result must not point into them. Without a second argument the default bounds
// apply.
FlowAnalysis Analyse(const std::string& source, const FlowBounds& bounds = {}) {
  const std::u16string text = DeepSourceText(source);
  const ScriptFamily family = GuessScriptFamily(text);
  const std::u16string view = FlowSourceView(text, family, nullptr);
  // Decides whether a plain call such as Request("x") is read as request input. That holds for
  // VBScript and for any text with a "<%" block, whatever family was guessed. Browser script has
  // neither, so r = request(url); eval(r) in the clean rows stays unflagged, since request is an
  // ordinary function there.
  const RequestCalls calls = family == ScriptFamily::VbScript || text.find(u"<%") != std::u16string::npos
                                 ? RequestCalls::Request
                                 : RequestCalls::Ordinary;
  return AnalyseFlow(view, family, calls, bounds);
}

// Reduces an analysis to one comparable string: the rule of its finding, or "" when there is none.
// This lets flagged and clean rows share one check. Truncation is not looked at here; the bounds
// test does that.
std::string RuleOf(const std::string& source) {
  const FlowAnalysis flow = Analyse(source);
  return flow.finding ? Narrow(flow.finding->rule) : "";
}

// One row of the tables below. The description is printed when a row fails. A rule reads
// "flow:request>" followed by the kind of executor reached, which need not be the word in the
// source: backticks give shell, and require_once gives include.
struct FlowCase {
  const char* what;
  const char* source;
  const char* rule;  // "" when nothing may be flagged
};

// Request input through two variables and a decoder into each kind of
// executor; then clean code of the same shape.
const FlowCase kPhpCases[] = {
    {"eval of a decoded post", "<?php $a = $_POST['p'];\n$b = base64_decode($a);\neval($b);", "flow:request>eval"},
    {"assert of a header", "<?php $h = getallheaders(); $x = $h['X'];\n@assert(str_rot13($x));", "flow:request>assert"},
    {"system of a trimmed get", "<?php $a = $_GET['c']; $b = trim($a); system($b);", "flow:request>system"},
    {"exec of a cookie", "<?php $a=$_COOKIE['c'];$b=strrev($a);exec($b, $out);", "flow:request>exec"},
    {"passthru of an http header", "<?php $u = $_SERVER['HTTP_X_CMD']; $v = base64_decode($u); passthru($v);",
     "flow:request>passthru"},
    {"shell_exec of interpolated input", "<?php $d = $_REQUEST['d']; $c = \"ls -la $d\"; echo shell_exec($c);",
     "flow:request>shell_exec"},
    {"backticks", "<?php $a = $_COOKIE['c']; $b = str_rot13($a); echo `$b`;", "flow:request>shell"},
    {"popen", "<?php $q = $_POST['q']; $r = urldecode($q); $p = popen($r, 'r');", "flow:request>popen"},
    {"proc_open", "<?php $q = $_POST['q']; $r = $q; proc_open($r, $descriptors, $pipes);", "flow:request>proc_open"},
    {"pcntl_exec", "<?php $q = $_POST['q']; $r = array($q); pcntl_exec('/bin/sh', $r);", "flow:request>pcntl_exec"},
    {"include of the request", "<?php $p = $_REQUEST['page']; $q = urldecode($p); include $q;", "flow:request>include"},
    {"require_once with parentheses", "<?php $p = $_GET['m']; $q = $p . '.php'; require_once($q);",
     "flow:request>include"},
    {"php://input inflated", "<?php $d = file_get_contents('php://input'); $e = gzinflate($d); eval($e);",
     "flow:request>eval"},
    {"xor with a key", "<?php $k = $_POST['k']; $d = $k ^ 'secret'; eval($d);", "flow:request>eval"},
    {"filter_input without a filter", "<?php $c = filter_input(INPUT_POST, 'c'); $d = $c; shell_exec($d);",
     "flow:request>shell_exec"},
    {"ternary default", "<?php $c = isset($_POST['c']) ? $_POST['c'] : ''; $d = $c; system($d);",
     "flow:request>system"},
    {"variable function named by the request", "<?php $f = $_GET['f']; $g = $f; $g($_GET['a']);", "flow:request>call"},
    {"superglobal called", "<?php $_GET['f']($_GET['a']);", "flow:request>call"},
    {"call_user_func", "<?php $f = $_POST['f']; call_user_func($f, $_POST['a']);", "flow:request>call"},
    {"create_function", "<?php $b = $_POST['b']; $c = base64_decode($b); $f = create_function('', $c); $f();",
     "flow:request>create_function"},
    {"preg_replace /e", "<?php $r = $_POST['r']; $s = stripslashes($r); preg_replace('/x/e', $s, 'x');",
     "flow:request>preg_replace"},
    {"file written from the request",
     "<?php $n = $_POST['n']; $c = base64_decode($_POST['c']);\n"
     "file_put_contents($n, $c);",
     "flow:request>file_put_contents"},
    {"foreach over the post", "<?php foreach ($_POST as $k => $v) { $w = $v; eval($w); }", "flow:request>eval"},
    // Constants through variables make the executor's name.
    {"executor name concatenated", "<?php $f = 'as'.'sert'; $f($_POST[1]);", "flow:request>assert"},
    {"executor name reversed from pieces", "<?php $p = 'tre'; $q = 'ssa'; $r = strrev($p . $q); $r($_GET['x']);",
     "flow:request>assert"},
    {"executor name imploded", "<?php $c = array('sy', 'st', 'em'); $f = implode('', $c); $f($_GET['c']);",
     "flow:request>system"},
    {"executor name by rot13", "<?php $n = 'flfgrz'; $f = str_rot13($n); $f($_GET['c']);", "flow:request>system"},
    {"executor name by str_replace", "<?php $f = str_replace('x', '', 'sxyxsxtxexm'); $f($_GET['c']);",
     "flow:request>system"},
    {"executor name from an array element", "<?php $a = ['x', 'passthru']; $f = $a[1]; $f($_GET['c']);",
     "flow:request>passthru"},
    {"executor name split and joined",
     "<?php $p = 'axsxsxexrxt'; $q = explode('x', $p);\n"
     "$r = $q[0] . $q[1] . $q[2] . $q[3] . $q[4] . $q[5]; $r(urldecode($_REQUEST['v']));",
     "flow:request>assert"},
    {"executor name in parentheses", "<?php $n = 'sys'.'tem'; ($n)($_GET['c']);", "flow:request>system"},

    // Clean look-alikes.
    {"template compiled by the framework", "<?php $code = $this->compile($tpl); eval('?>' . $code);", ""},
    {"eval of own constant", "<?php $code = 'return 1;'; $v = eval($code);", ""},
    {"command from own constants and an escaped argument",
     "<?php $bin = '/usr/bin/convert'; $arg = escapeshellarg($_GET['file']); exec($bin . ' ' . $arg);", ""},
    {"command with an integer", "<?php $id = intval($_GET['id']); system('kill ' . $id);", ""},
    {"cast ends the flow", "<?php $x = $_GET['x']; $x = (int) $x; system(\"kill $x\");", ""},
    {"file named by the program",
     "<?php $name = basename($_POST['name']);\n"
     "file_put_contents('/var/cache/app/' . md5($name), $_POST['data']);",
     ""},
    {"database exec method", "<?php $sql = $_POST['sql']; $db->exec($sql); $pdo::exec($sql);", ""},
    {"comparison with a whitelist", "<?php $ok = $_GET['m'] == 'list'; if ($ok) { system('ls'); }", ""},
    {"in_array whitelist", "<?php $m = $_GET['m']; if (in_array($m, $allowed)) { $c = $map[$m]; system($c); }", ""},
    {"same name in another function",
     "<?php function a() { $d = $_POST['d']; save($d); }\n"
     "function b() { $d = build(); eval($d); }",
     ""},
    {"variable assigned twice is no constant", "<?php $f = 'trim'; if ($x) { $f = 'system'; } $f($_GET['c']);", ""},
    {"loop variable is no constant", "<?php foreach (array('system') as $f) { } $f($_GET['c']);", ""},
    {"method named like an executor", "<?php function system($x) {} $obj->eval($_POST['x']);", ""},
    {"include of a fixed file", "<?php $dir = __DIR__; include $dir . '/config.php'; $a = $_GET['a'];", ""},
    {"plugin loaded from the program's folder", "<?php $p = $_GET['plugin']; include WP_PLUGIN_DIR . '/' . $p;", ""},
    {"backtick inside a double-quoted pattern",
     "<?php $h = $_SERVER['HTTP_X'];\n"
     "if (preg_match(\"/[!#`|~]+/\", $h)) { return \"x`$h\"; }",
     ""},
    {"interpolated text followed by a parenthesis",
     "<?php $row = $_POST; $p = \"BY $row[by]($row[part])\";\n"
     "$val = $_POST; $prefix = \"$val[op](\" . q($val['v']);",
     ""},
    {"method of an object named in a callable array",
     "<?php $sp = $_REQUEST['sp']; $c = call_user_func([$sp['handler'], 'config'], $sp);", ""},
    {"sql names in backticks",
     "<?php $t = $_GET['t']; $q = \"SELECT * FROM `$t` WHERE 1\";\n"
     "$r = \"INSERT INTO x (`$t`, `$t`)\"; $s = \"`$t`.`$t`\";",
     ""},
    {"filter_input with an integer filter",
     "<?php $n = filter_input(INPUT_GET, 'n', FILTER_VALIDATE_INT); system('sleep ' . $n);", ""},
    {"server variable not from the client", "<?php $root = $_SERVER['DOCUMENT_ROOT']; include $root . '/x.php';", ""},
    {"request input echoed, not run", "<?php $q = $_GET['q']; echo htmlspecialchars($q); eval($compiled);", ""},
    {"sanitised reassignment", "<?php $c = $_GET['c']; $c = escapeshellarg($c); system('ls ' . $c);", ""},
};

// Walks through both halves of the table. In the flagged rows, either input passes through
// variables and decoders into a named executor, or the executor's name itself has to be computed
// first. For example, explode('x', 'axsxsxexrxt') gives a, s, s, e, r, t; joining elements 0 to 5
// gives assert, so $r(...) is reported as assert and not as a call of an unknown function.
TEST(FlowViewTest, PhpFlowsAndLookAlikes) {
  // The comparison is exact, so a flagged row fails on the wrong executor as well as on no
  // finding. Clean rows expect "": intval, an (int) cast or escapeshellarg ends the flow, a
  // variable assigned twice has no known value even if one of them is 'system', and $d in one
  // function is not $d in another.
  for (const FlowCase& c : kPhpCases) EXPECT_EQ(RuleOf(c.source), c.rule) << c.what;
}

// VBScript rows. The rule names the statement that runs the text, not a name inside that text: the
// first row builds "eval" in a, but Execute runs it, so execute is expected. Run and Exec on a
// shell object share shell.run. A trailing underscore continues the statement, so b receives the
// Request on the next line. In the last row the request only decides a condition and never reaches
// code.
const FlowCase kAspCases[] = {
    {"execute of a request through a variable",
     "<%\na = \"e\" & \"v\" & \"a\" & \"l\"\nb = Request(\"x\")\n"
     "c = b\nExecute a & \"(\" & c & \")\"\n%>",
     "flow:request>execute"},
    {"executeglobal of a decoded form field",
     "<%\nf = Request.Form(\"f\")\ng = Replace(f, \"~\", \"\")\n"
     "ExecuteGlobal(g)\n%>",
     "flow:request>executeglobal"},
    {"shell run of a query string",
     "<%\nc = Request.QueryString(\"c\")\nd = \"cmd /c \" & c\n"
     "Set s = CreateObject(\"WScript.Shell\")\ns.Run d, 0, True\n%>",
     "flow:request>shell.run"},
    {"exec with parentheses", "<%\nc = Request.Item(\"c\")\nd = c\nSet e = sh.Exec(\"cmd /c \" & d)\n%>",
     "flow:request>shell.run"},
    {"continued line", "<%\nb = _\n  Request(\"x\")\nEval(b)\n%>", "flow:request>eval"},
    // Clean.
    {"execute of own text", "<%\np = \"Call \" & \"Main\"\nExecute p\n%>", ""},
    {"shell run of a constant",
     "<%\nSet s = CreateObject(\"WScript.Shell\")\nq = Request(\"q\")\n"
     "s.Run \"cmd /c dir\", 0\nResponse.Write Server.HTMLEncode(q)\n%>",
     ""},
    {"request only compared", "<%\nIf Request(\"m\") = \"x\" Then\nExecute code\nEnd If\n%>", ""},
};

// Every source here starts with "<%", so Analyse reads Request(...) as input even if the family
// guess were to differ.
TEST(FlowViewTest, VbScriptFlowsAndLookAlikes) {
  for (const FlowCase& c : kAspCases) EXPECT_EQ(RuleOf(c.source), c.rule) << c.what;
}

// Java, C# and JScript rows. Here the object matters as well as the method: eval on a script
// engine is reported as scriptengine.eval, while a bare eval in a JScript page is plain eval.
// Integer.parseInt ends the flow as intval does in PHP, and a request that is only printed does
// not taint a fixed command beside it.
const FlowCase kOtherCases[] = {
    {"jsp runtime exec",
     "<%@ page import=\"java.io.*\" %><% String c = request.getParameter(\"c\");\n"
     "String d = c.trim();\nProcess p = Runtime.getRuntime().exec(d); %>",
     "flow:request>runtime.exec"},
    {"jsp process builder",
     "<%@ page import=\"java.io.*\" %><% String c = request.getHeader(\"X\"); String[] a = {\"sh\", \"-c\", c};\n"
     "String b = c; new ProcessBuilder(b).start(); %>",
     "flow:request>processbuilder"},
    {"jsp script engine",
     "<%@ page import=\"javax.script.*\" %><% String s = request.getParameter(\"s\"); String t = s;\n"
     "new ScriptEngineManager().getEngineByName(\"js\").eval(t); %>",
     "flow:request>scriptengine.eval"},
    {"aspx assembly load",
     "<%@ Page Language=\"C#\" %><% string s = Request.Form[\"c\"];\n"
     "byte[] b = Convert.FromBase64String(s); Assembly.Load(b); %>",
     "flow:request>assembly.load"},
    {"aspx process start",
     "<%@ Page Language=\"C#\" %><% string c = Request[\"c\"]; string d = \"/c \" + c;\n"
     "System.Diagnostics.Process.Start(\"cmd.exe\", d); %>",
     "flow:request>process.start"},
    {"jscript eval unsafe",
     "<%@ Language=\"JScript\" %><% var c = Request.Form(\"c\"); var d = String(c);\n"
     "eval(d, \"unsafe\"); %>",
     "flow:request>eval"},
    // Clean.
    {"browser script evaluating a reply",
     "var request = new XMLHttpRequest();\n"
     "var data = eval('(' + request.responseText + ')');\n"
     "var r = request(url); eval(r);",
     ""},
    {"jsp fixed command",
     "<%@ page import=\"java.io.*\" %><% String q = request.getParameter(\"q\"); out.println(q);\n"
     "Runtime.getRuntime().exec(new String[]{\"uptime\"}); %>",
     ""},
    {"jsp number parsed",
     "<%@ page import=\"java.io.*\" %><% int n = Integer.parseInt(request.getParameter(\"n\"));\n"
     "Runtime.getRuntime().exec(\"sleep \" + n); %>",
     ""},
};

// The browser row is the one source without a "<%" block, so it also covers the Ordinary branch in
// Analyse.
TEST(FlowViewTest, JavaScriptJavaAndDotNetFlowsAndLookAlikes) {
  for (const FlowCase& c : kOtherCases) EXPECT_EQ(RuleOf(c.source), c.rule) << c.what;
}

// Looks at the rewritten text instead of the finding. A variable with one provable value is
// replaced by that value where it is used, so $f($x) with $f = 'as'.'sert' reads assert($x), and
// signatures can match it.
TEST(FlowViewTest, FlowViewReadsConstantsInPlace) {
  const struct {
    const char* source;
    // Must occur somewhere in the view, not equal it. It is written in the view's normalised form:
    // lower case and no spaces around the operator, so Execute a & "(x)" is sought as execute
    // eval&.
    const char* holds;
  } cases[] = {
      {"<?php $f = 'as'.'sert'; $f($x);", "assert($x)"},
      {"<?php $a = array('ba', 'se64_', 'decode'); $d = implode('', $a); $d($x);", "base64_decode($x)"},
      {"<?php $p = 'tre'; $q = 'ssa'; $r = strrev($p . $q); $r($x);", "assert($x)"},
      {"<%\na = \"e\" & \"v\" & \"a\" & \"l\"\nExecute a & \"(x)\"\n%>", "execute eval&"},
      {"<%\nc = Join(Array(\"ex\",\"ecute\"), \"\")\nEval c\n%>", "eval execute"},
      {"<% String n = String.join(\"\", \"ev\", \"al\"); engine.eval(n); %>", "eval(eval)"},
  };
  for (const auto& c : cases) {
    const FlowAnalysis flow = Analyse(c.source);
    EXPECT_NE(Narrow(flow.view).find(c.holds), std::string::npos) << c.source << " -> " << Narrow(flow.view);
    // Small inputs must be analysed completely, so the values above do not come from a run that
    // was cut short.
    EXPECT_FALSE(flow.truncated) << c.source;
  }
  // Not provably constant: no value is put in.
  for (const char* source :
       {"<?php $f = 'a'; $f = 'b'; $f($x);", "<?php $f .= 'x'; $f($x);", "<?php function g($f = 'assert') { $f($x); }",
        "<?php $f = &$g; $f($x);", "<?php for ($i = 0; $i < 3; $i++) { $i($x); }"}) {
    // The view is empty when nothing was replaced; it does not fall back to a copy of the source.
    // The rows lack a provable value for different reasons: a second assignment, an append to a
    // variable with no known start, a parameter default the caller may override, a reference, and
    // a loop counter.
    EXPECT_EQ(Analyse(source).view, u"") << source;
  }
}

// Each oversized input strains one limit. The analysis must come back with truncated set, so that
// a caller can tell "nothing found" from "not fully looked at".
TEST(FlowViewTest, HostileInputsHitBoundsAndSaySo) {
  // Thousands of variables.
  std::string many = "<?php ";
  // Every statement adds a new name with a tiny value, so the number of variables grows while the
  // values stay cheap.
  for (int i = 0; i < 6000; ++i) many += "$v" + std::to_string(i) + " = 'x';";
  EXPECT_TRUE(Analyse(many).truncated);
  FlowBounds few;
  // Only this limit differs from the defaults. The same text then passes untruncated, which shows
  // that the variable count, and not text length or work, stopped the run before.
  few.variables = 10000;
  EXPECT_FALSE(Analyse(many, few).truncated);
  // Values doubling through variables.
  std::string doubling = "<?php $a0 = 'abcdefgh';";
  // Each variable is the previous one twice: $a0 has 8 characters, $a1 16, $a2 32 and $a10 already
  // 8192. The last, $a63, would need 2^66, so a short source could exhaust memory if value sizes
  // were not limited.
  for (int i = 1; i < 64; ++i) {
    doubling += "$a" + std::to_string(i) + " = $a" + std::to_string(i - 1) + " . $a" + std::to_string(i - 1) + ";";
  }
  EXPECT_TRUE(Analyse(doubling).truncated);
  // A self-referencing assignment is no constant and no loop.
  const FlowAnalysis self = Analyse("<?php $a = $a . $a; $a = $a . $a; $a($_GET[1]);");
  // $a is assigned twice, each time from itself, so it never gets a value and calling it names no
  // executor.
  EXPECT_FALSE(self.finding.has_value());
  // The self-reference has to be recognised as such. Following it until a limit stops the work
  // would set this flag.
  EXPECT_FALSE(self.truncated);
  // Brackets nested past the bound.
  const std::string nested =
      "<?php $a = " + std::string(5000, '(') + "$_GET[1]" + std::string(5000, ')') + "; eval($a);";
  const FlowAnalysis deep = Analyse(nested);
  // Only the truncation is required here; whether the eval is still found is left open. A reader
  // that recurses once per bracket would otherwise go 5000 levels deep.
  EXPECT_TRUE(deep.truncated);
  // Executors nested in executors: the evaluation budget ends the work.
  std::string calls = "<?php $x = $y;";
  // Each eval holds all the later ones in its argument. Evaluating every argument afresh would
  // cost about 3000 + 2999 + ... + 1, or 4.5 million steps, from a source of some 18,000
  // characters.
  for (int i = 0; i < 3000; ++i) calls += "eval(";
  calls += "$x" + std::string(3000, ')') + ";";
  EXPECT_TRUE(Analyse(calls).truncated);
  // A loop of a huge bound is never run.
  const FlowAnalysis loop = Analyse("<?php for ($i = 0; $i < 1e18; $i++) { $s .= chr($i); } $s($_GET[1]);");
  // $s is appended to inside the loop, so it has no provable value and calling it with request
  // input gives no finding. Working the value out would take 10^18 rounds.
  EXPECT_FALSE(loop.finding.has_value());
}

}  // namespace
}  // namespace vestrel
