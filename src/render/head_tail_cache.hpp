// The head text after the head tags: the bundle links, the loader script and
// the reload script. It depends only on the settings, the two environment
// variables and the hash suffixes, which stay the same from one request to
// the next, so a render state keeps the last text it wrote with the values it
// was written from and writes it anew only when one of them differs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/site_settings.hpp"
#include "render/document_frame.hpp"
#include "render/markup_writer.hpp"

namespace tessel::render {

class HeadTailCache {
 public:
  // The text append_head_text_after_tags writes for these inputs.
  std::string_view text(const SiteSettings& settings, const FrameInputs& inputs);

 private:
  // Each input the text is written from, as it was then. The strings keep
  // their capacity, so a change of value allocates only when it grows.
  struct Inputs {
    bool written = false;
    bool cdn = false;  // package_path holds CDN_PKG_PATH, else site-pkg-dir
    std::string package_path;
    std::string output_name;
    bool has_js = false;
    std::string js_hash;
    bool has_wasm = false;
    std::string wasm_hash;
    bool watch = false;
    ReloadWsProtocol protocol = ReloadWsProtocol::WS;
    uint32_t port = 0;
  };

  bool unchanged(const SiteSettings& settings, const FrameInputs& inputs) const;
  void remember(const SiteSettings& settings, const FrameInputs& inputs);

  Inputs inputs_;
  MarkupWriter text_;
};

}  // namespace tessel::render
