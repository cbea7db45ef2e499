/*
 * Compares the current inputs with the remembered ones and, on any difference, remembers the new
 * values and rewrites the buffer. The returned view points into that buffer, so it holds only
 * until a later call rewrites it. unchanged and remember must cover the same inputs with the same
 * fallbacks, or a stale text would be served.
 */
#include "render/head_tail_cache.hpp"

namespace tessel::render {

namespace {

// Absent and empty differ: a kept absent value does not match a present "", though both keep an
// empty string.
bool same(bool had, std::string_view kept, const std::optional<std::string_view>& value) {
  return had == value.has_value() && (!had || kept == *value);
}

void keep(bool& has, std::string& kept, const std::optional<std::string_view>& value) {
  has = value.has_value();
  kept.assign(value.value_or(std::string_view()));
}

uint32_t reload_port(const SiteSettings& settings) {
  return settings.reload_external_port.value_or(settings.reload_port);
}

}  // namespace

std::string_view HeadTailCache::text(const SiteSettings& settings, const FrameInputs& inputs) {
  if (!unchanged(settings, inputs)) {
    remember(settings, inputs);
    text_.clear();
    append_head_text_after_tags(text_, settings, inputs);
  }
  return text_.view();
}

bool HeadTailCache::unchanged(const SiteSettings& settings, const FrameInputs& inputs) const {
  const Inputs& kept = inputs_;
  std::string_view package_path = inputs.cdn_pkg_path.value_or(settings.site_pkg_dir);
  // written is false until the first remember, so inputs that happen to equal the defaults still
  // cause a first write.
  return kept.written && kept.cdn == inputs.cdn_pkg_path.has_value() && kept.package_path == package_path &&
         kept.output_name == settings.output_name && same(kept.has_js, kept.js_hash, inputs.hashes.js) &&
         same(kept.has_wasm, kept.wasm_hash, inputs.hashes.wasm) && kept.watch == inputs.watch &&
         kept.protocol == settings.reload_ws_protocol && kept.port == reload_port(settings);
}

void HeadTailCache::remember(const SiteSettings& settings, const FrameInputs& inputs) {
  Inputs& kept = inputs_;
  kept.written = true;
  kept.cdn = inputs.cdn_pkg_path.has_value();
  kept.package_path.assign(inputs.cdn_pkg_path.value_or(settings.site_pkg_dir));
  kept.output_name.assign(settings.output_name);
  keep(kept.has_js, kept.js_hash, inputs.hashes.js);
  keep(kept.has_wasm, kept.wasm_hash, inputs.hashes.wasm);
  kept.watch = inputs.watch;
  kept.protocol = settings.reload_ws_protocol;
  kept.port = reload_port(settings);
}

}  // namespace tessel::render
