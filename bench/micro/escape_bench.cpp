// HTML escaping of text content and attribute values: a text with nothing to
// escape (the common case on this site) and one dense with special characters.
#include <string>

#include "bench_support.hpp"
#include "render/escape.hpp"

namespace {

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

const std::string plain_text = repeated("My Personal Website, a page of plain words. ", 24);
const std::string dense_text = repeated("<a href=\"/x?a=1&b='2'\">x</a> ", 36);

// The output buffer the escape function appends to, whatever its type.
template <class Function>
struct OutputOf;
template <class Out>
struct OutputOf<void (*)(Out&, std::string_view)> {
  using type = Out;
};

template <auto Escape>
void escape(benchmark::State& state, const std::string* input) {
  typename OutputOf<decltype(Escape)>::type out;
  Escape(out, *input);  // grows the reused buffer once
  for (auto _ : state) {
    out.clear();
    Escape(out, *input);
    benchmark::DoNotOptimize(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->size()));
}

void escape_text(benchmark::State& state, const std::string* input) {
  escape<tessel::render::append_escaped_text>(state, input);
}
void escape_attribute(benchmark::State& state, const std::string* input) {
  escape<tessel::render::append_escaped_attribute>(state, input);
}

BENCHMARK_CAPTURE(escape_text, plain, &plain_text);
BENCHMARK_CAPTURE(escape_text, dense, &dense_text);
BENCHMARK_CAPTURE(escape_attribute, plain, &plain_text);
BENCHMARK_CAPTURE(escape_attribute, dense, &dense_text);

}  // namespace
