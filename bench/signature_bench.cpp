// Searching one 30,000-character window: the signature-by-signature loop
// against the compiled index, for the first 200 shipped signatures and the
// whole shipped set, over a clean text, a text whose hit is at its end and a
// text whose hit is at its start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel {
namespace {

SignatureList ShippedSignatures() {
  const SignatureList signatures = ReadPlainSignatureFile(VESTREL_SIGNATURE_SOURCE);
  if (signatures.empty()) std::fprintf(stderr, "no signatures read from %s\n", VESTREL_SIGNATURE_SOURCE);
  return signatures;
}

const SignatureList& Signatures(int set) {
  static const SignatureList all = ShippedSignatures();
  static const SignatureList first200(all.begin(), all.begin() + std::min<std::size_t>(200, all.size()));
  return set == 0 ? first200 : all;
}

// Ordinary PHP of a content-management system, lower-cased and without
// quotes as the first pass hands it over; no shipped signature matches it.
std::u16string CleanText() {
  std::u16string text;
  for (int i = 0; text.size() < kTextWindow; ++i) {
    const std::string n = std::to_string(i);
    text += Utf8Decode("function render_widget_" + n + "( $args, $instance ) {\r\n" +
                       "    $title = apply_filters( widget_title, $instance[title] ?? '' );\r\n" +
                       "    if ( ! empty( $title ) ) { echo $args[before_title] . esc_html( $title ); }\r\n" +
                       "    // keep the markup of block " + n + " stable across themes and locales\r\n" +
                       "    return wp_kses_post( get_option( widget_text_" + n + " ) );\r\n}\r\n");
  }
  text.resize(kTextWindow);
  return text;
}

// The clean text with the filled-in form of one signature written over its
// start or its end.
std::u16string TextWithHit(bool late) {
  std::u16string hit = Signatures(0)[100];  // in both sets
  for (auto& c : hit) {
    if (c == u'*' || c == u'?') c = u'x';
  }
  hit = u" " + hit + u" ";
  std::u16string text = CleanText();
  text.replace(late ? text.size() - hit.size() - 2 : 100, hit.size(), hit);
  return text;
}

const std::u16string& Text(int kind) {
  static const std::u16string texts[] = {CleanText(), TextWithHit(true), TextWithHit(false)};
  return texts[kind];
}

const char* kSetNames[] = {"200 signatures", "shipped set"};
const char* kTextNames[] = {"clean", "late hit", "early hit"};

void Label(benchmark::State& state, std::size_t found) {
  const int set = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kSetNames[set]) + " (" + std::to_string(Signatures(set).size()) + "), " +
                 kTextNames[kind] + (found == SignatureIndex::npos ? ", no hit" : ", hit"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Text(kind).size() * sizeof(char16_t)));
}

void BM_SignatureLoop(benchmark::State& state) {
  const SignatureList& signatures = Signatures(static_cast<int>(state.range(0)));
  const std::u16string& text = Text(static_cast<int>(state.range(1)));
  std::u16string last;
  bool found = false;
  for (auto _ : state) {
    found = FindSignature(text, signatures, last);
    benchmark::DoNotOptimize(found);
  }
  Label(state, found ? 0 : SignatureIndex::npos);
}

void BM_SignatureIndex(benchmark::State& state) {
  const SignatureIndex index(Signatures(static_cast<int>(state.range(0))));
  const std::u16string& text = Text(static_cast<int>(state.range(1)));
  std::size_t found = SignatureIndex::npos;
  for (auto _ : state) {
    found = index.FindFirst(text);
    benchmark::DoNotOptimize(found);
  }
  Label(state, found);
}

void BM_IndexBuild(benchmark::State& state) {
  const SignatureList& signatures = Signatures(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SignatureIndex index(signatures);
    benchmark::DoNotOptimize(index);
  }
  state.SetLabel(kSetNames[state.range(0)]);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int set = 0; set < 2; ++set) {
    for (int kind = 0; kind < 3; ++kind) b->Args({set, kind});
  }
}

BENCHMARK(BM_SignatureLoop)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignatureIndex)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrel

BENCHMARK_MAIN();
