/*
 * Builds the document head as text, from a compile-time template whose pieces each hold fixed text
 * followed by a slot to fill. The template is cut just after the head tags: the first part takes
 * the page's metadata, the second only settings and inputs. The full build reads hash suffixes
 * first, then the environment, and only then writes into buffers owned by the current render
 * state. A page without html attributes skips the piece loop for the first part and uses a
 * prejoined constant. Head tags are written through a scratch buffer when a css hash has to be
 * inserted into them.
 */
#include "render/document_frame.hpp"

#include "render/render_state.hpp"

#include "render/hot_reload_patch.hpp"
#include "render/hydration_key.hpp"
#include "base/environment.hpp"

namespace tessel::render {

namespace {

// The head text template. Lines joined by single line feeds, no line feed after the last.
constexpr TextTemplate<24> head_template(
    R"html(<!DOCTYPE html>
            <html{HTML-ATTRS}>
                <head>
                    <meta charset="utf-8"/>
                    <meta name="viewport" content="width=device-width, initial-scale=1"/>
                    {HEAD-TAGS}
                    <link rel="modulepreload" href="{PKG}/{OUT}{JS-HASH}.js">
                    <link rel="preload" href="{PKG}/{OUT}{WASM-HASH}.wasm" as="fetch" type="application/wasm" crossorigin="">
                    <script type="module">
                        function idle(c) {
                            if ("requestIdleCallback" in window) {
                                window.requestIdleCallback(c);
                            } else {
                                c();
                            }
                        }
                        idle(() => {
                            import('{PKG}/{OUT}{JS-HASH}.js')
                                .then(mod => {
                                    mod.default('{PKG}/{OUT}{WASM-HASH}.wasm').then(() => mod.hydrate());
                                })
                        });
                    </script>
                    {RELOAD}
                </head>)html",
    {"HTML-ATTRS", "HEAD-TAGS", "PKG", "OUT", "JS-HASH", "WASM-HASH", "RELOAD"});
// The order must follow the list of names given to head_template, because the slot number of a
// piece is compared with these values. The assertion below covers only the first two.
enum HeadSlot { HTML_ATTRS, HEAD_TAGS, PKG, OUT, JS_HASH, WASM_HASH, RELOAD };

// The head text up to the head tags when the html element has no
// attributes, joined when the program is compiled.
template <std::size_t Size>
struct JoinedText {
  // Exactly Size characters with no terminating zero, so it has to be read through view().
  char text[Size] = {};
  constexpr std::string_view view() const { return {text, Size}; }
};
// The joined opening takes the texts of pieces 0 and 1 and nothing else, which is right only while
// these two slots come first and in this order. A slot added before the head tags has to fail
// here, or pages without html attributes would lose it.
static_assert(head_template.begin()[0].slot == HTML_ATTRS && head_template.begin()[1].slot == HEAD_TAGS);
// With no attributes the first text, ending in "<html", meets the second, starting with ">", and
// gives "<html>".
constexpr auto plain_head_opening = [] {
  constexpr std::string_view before = head_template.begin()[0].text, after = head_template.begin()[1].text;
  JoinedText<before.size() + after.size()> joined;
  std::size_t at = 0;
  for (char c : before) joined.text[at++] = c;
  for (char c : after) joined.text[at++] = c;
  return joined;
}();

// The development reload script. The first line is empty; the last is 16 spaces.
// Only {PATCH}, the hot-reload patch script, is ours; every other line is
// fixed byte for byte, and the development server reaches the page through
// them alone (a failed build's errors go to patch() as a "view").
constexpr TextTemplate<8> reload_template(
    R"js(
                <script crossorigin="">(function () {
                    {PATCH}
                    let host = window.location.hostname;
                    let ws = new WebSocket({PROTOCOL} + host + ':{PORT}/live_reload');
                    ws.onmessage = (ev) => {
                        let msg = JSON.parse(ev.data);
                        if (msg.all) window.location.reload();
                        if (msg.css) {
                            let found = false;
                            document.querySelectorAll("link").forEach((link) => {
                                if (link.getAttribute('href').includes(msg.css)) {
                                    let newHref = '/' + msg.css + '?version=' + new Date().getMilliseconds();
                                    link.setAttribute('href', newHref);
                                    found = true;
                                }
                            });
                            if (!found) console.warn(`CSS hot-reload: Could not find a <link href=/\"${msg.css}\"> element`);
                        };
                        if(msg.view) {
                            patch(msg.view);
                        }
                    };
                    ws.onclose = () => console.warn('Live-reload stopped. Manual reload necessary.');
                })()
                </script>
                )js",
    {"PATCH", "PROTOCOL", "PORT"});
// Same order as the names given to reload_template.
enum ReloadSlot { PATCH, PROTOCOL, PORT };

// CSS renaming: `text` with every "OUT.css" replaced by "OUT.<hash>.css".
void append_renamed(MarkupWriter& out, std::string_view text, std::string_view output_name, std::string_view hash) {
  // The extension keeps the search text non-empty even for an empty output name, so the loop below
  // always advances.
  std::string css_name(output_name);
  css_name += ".css";
  std::size_t from = 0;
  // With output name "site" and hash "abc", "/pkg/site.css" matches at 5: "/pkg/" is copied,
  // "site.abc.css" written, and the search resumes at 13, past the match.
  for (std::size_t at; (at = text.find(css_name, from)) != std::string_view::npos; from = at + css_name.size()) {
    out.put(text.substr(from, at - from));
    out.put(output_name);
    out.put('.');
    out.put(hash);
    out.put(".css");
  }
  // What follows the last match, or the whole text when there was none.
  out.put(text.substr(from));
}

}  // namespace

void append_head_tags_text(MarkupWriter& out, const HeadMetadata& metadata, std::string_view output_name,
                           const std::optional<std::string_view>& css_hash) {
  // Renaming searches finished text, as a stylesheet name may reach the writer in several pieces.
  // The tags are therefore rendered into the scratch buffer first, by a call without a hash, which
  // cannot come back into this branch. `out` must not be that scratch buffer.
  if (css_hash) {
    MarkupWriter& unrenamed = current_render_state().frame.unrenamed_head_tags;
    unrenamed.clear();
    append_head_tags_text(unrenamed, metadata, output_name, std::nullopt);
    append_renamed(out, unrenamed.view(), output_name, *css_hash);
    return;
  }
  constexpr std::string_view title_open = "<title>", title_close = "</title>";
  if (const std::string_view* title = metadata.fixed_title()) {  // in one piece of room
    // The reserved size has to cover all three copies below, since they write straight through the
    // pointer; commit then takes the end position.
    char* to = out.reserve(title_open.size() + title->size() + title_close.size());
    to = MarkupWriter::copy(to, title_open);
    to = MarkupWriter::copy(to, *title);
    out.commit(MarkupWriter::copy(to, title_close));
  } else if (metadata.has_title()) {
    SavedHydrationKey saved;  // the title's functions are the page's code
    out.put(title_open);
    metadata.append_title(out);  // not escaped
    out.put(title_close);
  }
  for (const HeadTag& tag : metadata.tags()) render_view(tag.element, out);
}

void append_package_path(MarkupWriter& out, const SiteSettings& settings,
                         const std::optional<std::string_view>& cdn_pkg_path) {
  // The template writes the slash after this prefix, so neither value should end in one: directory
  // "pkg" and output name "site" give "/pkg/site" before the suffix.
  if (cdn_pkg_path) {
    out.put(*cdn_pkg_path);
  } else {
    out.put('/');
    out.put(settings.site_pkg_dir);
  }
}

void append_reload_script(MarkupWriter& out, const SiteSettings& settings) {
  for (const auto& piece : reload_template) {
    out.put(piece.text);
    switch (piece.slot) {
      case PATCH:
        out.put(hot_reload_patch_script);
        break;
      case PROTOCOL:
        out.put(settings.reload_ws_protocol == ReloadWsProtocol::WSS ? "'wss://'" : "'ws://'");
        break;
      case PORT:
        // The port the browser connects to: with a reload port of 3001 and an external port of
        // 443, the script gets 443.
        out.put_number(settings.reload_external_port.value_or(settings.reload_port));
        break;
    }
  }
}

namespace {

using HeadPiece = decltype(head_template)::Piece;

// The piece that ends in the head tags; the pieces after it do not depend on the page.
const HeadPiece* head_tags_piece() {
  // The search has no end check; it relies on the template having a head tags slot, which the
  // assertion above guarantees.
  const HeadPiece* piece = head_template.begin();
  while (piece->slot != HEAD_TAGS) ++piece;
  return piece;
}

// Writes the half-open range from `first` to `last`. `metadata` may be null only when the range
// holds neither HTML_ATTRS nor HEAD_TAGS, the two slots that dereference it.
void append_head_pieces(MarkupWriter& out, const HeadPiece* first, const HeadPiece* last, const SiteSettings& settings,
                        const HeadMetadata* metadata, const FrameInputs& inputs) {
  for (const HeadPiece* piece = first; piece != last; ++piece) {
    out.put(piece->text);
    switch (piece->slot) {
      case HTML_ATTRS:
        append_html_attribute_text(out, metadata->html);
        break;
      case HEAD_TAGS:
        append_head_tags_text(out, *metadata, settings.output_name, inputs.hashes.css);
        break;
      case PKG:
        append_package_path(out, settings, inputs.cdn_pkg_path);
        break;
      case OUT:
        out.put(settings.output_name);
        break;
      case JS_HASH:
        append_suffix(out, inputs.hashes.js);
        break;
      case WASM_HASH:
        append_suffix(out, inputs.hashes.wasm);
        break;
      case RELOAD:
        // Without watch the slot stays empty, but the template text around it is still written.
        if (inputs.watch) append_reload_script(out, settings);
        break;
    }
  }
}

}  // namespace

void append_head_text_through_tags(MarkupWriter& out, const SiteSettings& settings, const HeadMetadata& metadata,
                                   const FrameInputs& inputs) {
  // This shortcut must produce the same bytes as the piece loop below; a change to one path needs
  // the same change in the other.
  if (metadata.html.empty()) {  // nearly every page: the text before the head tags is fixed
    out.put(plain_head_opening.view());
    append_head_tags_text(out, metadata, settings.output_name, inputs.hashes.css);
    return;
  }
  // One past the head tags piece, so that piece is included here and the second part starts right
  // after it.
  append_head_pieces(out, head_template.begin(), head_tags_piece() + 1, settings, &metadata, inputs);
}

void append_head_text_after_tags(MarkupWriter& out, const SiteSettings& settings, const FrameInputs& inputs) {
  // Null is allowed because no slot after the head tags reads the metadata.
  append_head_pieces(out, head_tags_piece() + 1, head_template.end(), settings, nullptr, inputs);
}

void append_head_text(MarkupWriter& out, const SiteSettings& settings, const HeadMetadata& metadata,
                      const FrameInputs& inputs) {
  append_head_text_through_tags(out, settings, metadata, inputs);
  append_head_text_after_tags(out, settings, inputs);
}

Status<std::string> build_document_frame(const SiteSettings& settings, const HeadMetadata& metadata,
                                         std::string_view& through_tags, std::string_view& after_tags,
                                         std::string_view executable_dir) {
  FrameBuffers& buffers = current_render_state().frame;
  std::string& hash_file_text = buffers.hash_file_text;
  FrameInputs inputs;
  // Done before any buffer of head text is touched, so a failure returns with both views as the
  // caller left them.
  if (settings.hash_files) {  // else there are no suffixes
    Status<std::string> hashes = read_hash_suffixes(settings, executable_dir, hash_file_text, inputs.hashes);
    if (!hashes) return hashes;
  }
  std::optional<std::string_view> watch;
  buffers.environment.read(inputs.cdn_pkg_path, watch);
  // Only presence counts: a value of "false" turns the reload script on as well.
  inputs.watch = watch.has_value();
  MarkupWriter& writer = buffers.head_text;
  // Ends the life of the view handed out by the previous build on this render state.
  writer.clear();
  append_head_text_through_tags(writer, settings, metadata, inputs);
  through_tags = writer.view();
  // Kept text can serve here only because the tail takes nothing from `metadata`; a slot that
  // varies by page belongs before the cut.
  after_tags = buffers.head_tail.text(settings, inputs);
  return {};
}

Status<std::string> build_document_frame(const SiteSettings& settings, const HeadMetadata& metadata,
                                         std::string& head_text, std::string_view executable_dir) {
  std::string_view through_tags, after_tags;
  Status<std::string> built = build_document_frame(settings, metadata, through_tags, after_tags, executable_dir);
  if (!built) return built;
  // Appended only after success, and behind whatever `head_text` already holds. Copying also frees
  // the caller from the lifetime of the render state's buffers.
  head_text.append(through_tags);
  head_text.append(after_tags);
  return {};
}

}  // namespace tessel::render
