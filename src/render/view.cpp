#include "render/view.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "render/escape.hpp"

namespace tessel::render {

namespace {

constexpr std::size_t start_tag_punctuation = 3;  // "<", then "/>" at the most
constexpr std::size_t attribute_punctuation = 4;  // the space before it, "=" and two quotes
constexpr std::size_t end_tag_punctuation = 3;    // "</" and ">"
constexpr std::string_view closing_marker_open = "<!--hk=";
constexpr std::string_view closing_marker_close = "-->";
constexpr std::size_t max_closing_marker_size =
    closing_marker_open.size() + max_hydration_key_size + closing_marker_close.size();

// The texts of the keys of nearly every node, "0-0-0-N" with N below 100,
// made when the program is compiled: a node's data-hk attribute or closing
// marker is then one fixed-size copy into the room reserved for its longest
// form, of which only `size` bytes count.
struct KeyText {
  char text[24] = {};
  std::size_t size = 0;
};
constexpr std::size_t small_keys = 100;
using KeyTexts = std::array<KeyText, small_keys>;

consteval KeyTexts make_key_texts(std::string_view before, std::string_view after) {
  KeyTexts texts{};
  for (std::size_t n = 0; n < small_keys; ++n) {
    KeyText& t = texts[n];
    auto put = [&](std::string_view piece) {
      for (char c : piece) t.text[t.size++] = c;
    };
    put(before);
    put("0-0-0-");
    if (n >= 10) t.text[t.size++] = static_cast<char>('0' + n / 10);
    t.text[t.size++] = static_cast<char>('0' + n % 10);
    put(after);
  }
  return texts;
}

constexpr KeyTexts data_hk_texts = make_key_texts(data_hk_open, "\"");
constexpr KeyTexts closing_marker_texts = make_key_texts(closing_marker_open, closing_marker_close);
static_assert(sizeof(KeyText::text) <= max_data_hk_size && sizeof(KeyText::text) <= max_closing_marker_size);

bool is_small_key(const HydrationKey& key) {
  return (key.outlet | key.fragment | key.error_boundary) == 0 && key.node < small_keys;
}

// Copies a prepared text whole into room reserved for at least 24 bytes.
char* copy_key_text(char* to, const KeyText& text) {
  std::memcpy(to, text.text, sizeof text.text);
  return to + text.size;
}

inline char* write_data_hk(char* to, const HydrationKey& key) {
  if (is_small_key(key)) return copy_key_text(to, data_hk_texts[key.node]);
  to = MarkupWriter::copy(to, data_hk_open);
  to = write_hydration_key(to, key);
  *to++ = '"';
  return to;
}

// Inline: every component, fragment and routed area ends in one.
inline void put_closing_marker(MarkupWriter& out, const HydrationKey& key) {
  char* room = out.reserve(max_closing_marker_size);
  if (is_small_key(key)) {
    out.commit(copy_key_text(room, closing_marker_texts[key.node]));
    return;
  }
  char* to = MarkupWriter::copy(room, closing_marker_open);
  to = write_hydration_key(to, key);
  out.commit(MarkupWriter::copy(to, closing_marker_close));
}

void render_children(const Node& node, MarkupWriter& out, bool escape) {
  for (uint32_t i = 0; i < node.child_count; ++i) render_view(View(node.children[i]), out, escape);
}

// The start tag is written into room reserved for its longest form. The
// attribute list is held in a local: a store through a char pointer may change
// any object, so the loops would otherwise reload it from the node after
// every byte written.
void render_element(const Node& node, MarkupWriter& out, bool escape) {
  const std::string_view tag = node.text;
  const std::span<const Attribute> attributes(node.attributes, node.attribute_count);
  std::size_t bound = start_tag_punctuation + tag.size() + max_data_hk_size;
  for (const Attribute& attribute : attributes) {
    bound += attribute_punctuation + attribute.name.size() +
             (attribute.plain ? attribute.value.size() : max_escaped_size(attribute.value.size()));
  }
  char* to = out.reserve(bound);
  *to++ = '<';
  to = MarkupWriter::copy(to, tag);
  for (const Attribute& attribute : attributes) {
    *to++ = ' ';
    to = MarkupWriter::copy(to, attribute.name);
    if (attribute.value.empty()) continue;
    *to++ = '=';
    *to++ = '"';
    to = attribute.plain ? MarkupWriter::copy(to, attribute.value) : write_escaped_attribute(to, attribute.value);
    *to++ = '"';
  }
  if (node.keyed) to = write_data_hk(to, node.key);
  if (is_void_element(tag)) {
    *to++ = '/';
    *to++ = '>';
    out.commit(to);
    return;
  }
  *to++ = '>';
  out.commit(to);

  bool escape_children = escape && tag != "script" && tag != "style";
  render_children(node, out, escape_children);

  to = out.reserve(end_tag_punctuation + tag.size());
  *to++ = '<';
  *to++ = '/';
  to = MarkupWriter::copy(to, tag);
  *to++ = '>';
  out.commit(to);
}

// Room is reserved once for the markup on each side of the children. When
// every key of the template is small (the common case, decided once for the
// whole template), each data-hk attribute is one fixed-size copy.
void render_template(const Node& node, MarkupWriter& out) {
  const ViewTemplate& markup = *node.markup;
  HydrationKey key = node.key;
  const bool small = (key.outlet | key.fragment | key.error_boundary) == 0 && key.node + markup.keyed() <= small_keys;
  char* to = out.reserve(markup.room_through_children());
  for (const ViewTemplate::Piece& piece : markup) {
    to = MarkupWriter::copy(to, piece.text);
    if (piece.slot == ViewTemplate::hk_slot) {
      to = small ? copy_key_text(to, data_hk_texts[key.node]) : write_data_hk(to, key);
      ++key.node;
    } else if (piece.slot == ViewTemplate::children_slot) {
      out.commit(to);
      render_children(node, out, true);
      to = out.reserve(markup.room_after_children());
    }
  }
  out.commit(to);
}

void render_dynamic_child(const Node& node, MarkupWriter& out, bool escape) {
  if (node.child_count == 1 && node.children[0]->kind == NodeKind::Text) {
    std::string_view content = node.children[0]->text;
    out.put(empty_text_marker);
    if (content.empty()) {
      out.put(' ');
    } else if (escape && !node.children[0]->plain) {
      append_escaped_text(out, content);
    } else {
      out.put(content);
    }
  } else {
    render_children(node, out, escape);
  }
  put_closing_marker(out, node.key);
}

}  // namespace

ViewList::ViewList(std::initializer_list<View> views) {
  count_ = static_cast<uint32_t>(views.size());
  // Every element is written by the copy, so the array is not zeroed first.
  nodes_ = static_cast<Node**>(arena_allocate(sizeof(Node*) * count_, alignof(Node*)));
  std::transform(views.begin(), views.end(), nodes_, [](View view) { return view.node(); });
}

View text(std::string_view content) {
  Node* node = new_node(NodeKind::Text, false, {});
  node->text = content;
  return View(node);
}

View fixed_text(const FixedText& content) {
  Node* node = new_node(NodeKind::Text, false, {});
  node->text = content.content();
  node->plain = content.plain();
  return View(node);
}

void set_attributes(Node* node, std::initializer_list<Attribute> attributes) {
  if (attributes.size() == 0) return;
  Attribute* copy = arena_array<Attribute>(attributes.size());
  std::copy(attributes.begin(), attributes.end(), copy);
  node->attributes = copy;
  node->attribute_count = static_cast<uint32_t>(attributes.size());
}

void render_view(View view, MarkupWriter& out, bool escape) {
  if (!view) return;
  const Node& node = *view.node();
  switch (node.kind) {
    case NodeKind::Text:
      if (escape && !node.plain) {
        append_escaped_text(out, node.text);
      } else {
        out.put(node.text);
      }
      return;
    case NodeKind::Element:
      render_element(node, out, escape);
      return;
    case NodeKind::Template:
      render_template(node, out);
      return;
    case NodeKind::Component:
    case NodeKind::Fragment:
      render_children(node, out, escape);
      if (node.keyed) put_closing_marker(out, node.key);
      return;
    case NodeKind::Placeholder:
      put_closing_marker(out, node.key);
      return;
    case NodeKind::DynamicChild:
      render_dynamic_child(node, out, escape);
      return;
    case NodeKind::AsyncRegion:
      out.put("<!--suspense-open-");
      append_hydration_key(out, node.key);
      out.put("-->");
      render_children(node, out, escape);
      out.put("<!--suspense-close-");
      append_hydration_key(out, node.key);
      out.put("-->");
      return;
  }
}

void render_view(View view, std::string& out, bool escape) {
  write_to_string(out, [&](MarkupWriter& writer) { render_view(view, writer, escape); });
}

bool is_void_element(std::string_view tag) {
  switch (tag.size()) {  // by length first: most tags are not void
    case 2:
      return tag == "br" || tag == "hr";
    case 3:
      return tag == "col" || tag == "img" || tag == "wbr";
    case 4:
      return tag == "area" || tag == "base" || tag == "link" || tag == "meta";
    case 5:
      return tag == "embed" || tag == "input" || tag == "param" || tag == "track";
    case 6:
      return tag == "source";
    default:
      return false;
  }
}

void append_closing_marker(MarkupWriter& out, const HydrationKey& key) { put_closing_marker(out, key); }

}  // namespace tessel::render
