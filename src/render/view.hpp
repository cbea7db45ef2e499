// The markup model: view nodes, how they take hydration keys, and
// how they are written as text.
//
// Keys are taken when nodes are constructed, in construction order. A node
// with children therefore takes its key first and only then builds its
// children, which it gets from a callable:
//
//   element("main", {}, [] { return content_box(); })
//   fragment([] { return ViewList{header(), main()}; })
//
// The elements of a braced list are built left to right, so siblings take
// their keys in the order they are written. Nodes live in the thread's render
// arena until the next render; every text and attribute a node refers to must
// stay valid until the node is written (string literals, or arena_copy).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "render/escape.hpp"
#include "render/hydration_key.hpp"
#include "render/markup_writer.hpp"
#include "render/render_arena.hpp"
#include "render/view_template.hpp"

namespace tessel::render {

enum class NodeKind : uint8_t {
  Text,
  Element,   // built element
  Template,  // template element
  Component,
  Fragment,
  Placeholder,
  DynamicChild,
  AsyncRegion,  // written between suspense markers; no page of this site has one
};

struct Attribute {
  constexpr Attribute() = default;
  constexpr Attribute(std::string_view attribute_name, std::string_view attribute_value)
      : name(attribute_name), value(attribute_value), plain(!attribute_needs_escaping(attribute_value)) {}
  // A value whose caller knows whether escaping changes it.
  constexpr Attribute(std::string_view attribute_name, std::string_view attribute_value, bool value_plain)
      : name(attribute_name), value(attribute_value), plain(value_plain) {}

  std::string_view name;
  std::string_view value;  // empty: written as the name alone
  // Escaping leaves the value unchanged. Fixed attributes declared constexpr
  // have this worked out when the program is compiled.
  bool plain = true;
};

struct Node;

// A handle to a node in the render arena; a null view has no content.
class View {
 public:
  View() = default;
  explicit View(Node* node) : node_(node) {}
  Node* node() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  Node* node_ = nullptr;
};

// Sibling views, copied into the render arena.
class ViewList {
 public:
  ViewList() = default;
  ViewList(std::initializer_list<View> views);
  Node* const* begin() const { return nodes_; }
  Node* const* end() const { return nodes_ + count_; }
  uint32_t size() const { return count_; }

 private:
  Node** nodes_ = nullptr;
  uint32_t count_ = 0;
};

struct Node {
  NodeKind kind = NodeKind::Text;
  bool keyed = false;
  bool plain = false;  // a text that escaping leaves unchanged
  uint32_t attribute_count = 0;
  uint32_t child_count = 0;
  HydrationKey key;                       // for a template: the root's key; the others follow it
  std::string_view text;                  // tag name of an element, content of a text
  const Attribute* attributes = nullptr;  // element: in the order added
  Node* const* children = nullptr;
  Node* only_child = nullptr;            // storage for `children` when there is one child
  const ViewTemplate* markup = nullptr;  // template element
};

// A node in the render arena, with all fields set here (a zeroing loop over
// the whole node costs more than the stores).
inline Node* new_node(NodeKind kind, bool keyed, HydrationKey key) {
  return new (arena_storage<Node>()) Node{kind, keyed, false, 0, 0, key, {}, nullptr, nullptr, nullptr, nullptr};
}

// A node of `kind` that takes the next key now.
inline Node* new_keyed_node(NodeKind kind) { return new_node(kind, true, take_next_hydration_key()); }

View text(std::string_view content);

// A text known when the program is compiled, which also settles then whether
// it needs escaping: fixed_text("Home").
class FixedText {
 public:
  consteval FixedText(const char* content) : FixedText(std::string_view(content)) {}
  consteval FixedText(std::string_view content) : content_(content), plain_(!text_needs_escaping(content)) {}
  constexpr std::string_view content() const { return content_; }
  constexpr bool plain() const { return plain_; }

 private:
  std::string_view content_;
  bool plain_;
};

View fixed_text(const FixedText& content);

inline void set_children(Node* node, View child) {
  if (!child) return;
  node->only_child = child.node();
  node->children = &node->only_child;
  node->child_count = 1;
}

inline void set_children(Node* node, const ViewList& children) {
  node->children = children.begin();
  node->child_count = children.size();
}
void set_attributes(Node* node, std::initializer_list<Attribute> attributes);  // copied into the arena
// Fixed attribute lists (constexpr arrays) are referred to, not copied.
inline void set_attributes(Node* node, std::span<const Attribute> attributes) {
  node->attributes = attributes.data();
  node->attribute_count = static_cast<uint32_t>(attributes.size());
}

template <class Build>
concept ChildBuilder = std::invocable<Build> &&
    (std::same_as<std::invoke_result_t<Build>, View> || std::same_as<std::invoke_result_t<Build>, ViewList>);

// A built element. The attributes are a braced list, or a fixed list that
// outlives the render (such as a constexpr array).
template <class Attributes>
View element(std::string_view tag, const Attributes& attributes) {
  Node* node = new_keyed_node(NodeKind::Element);
  node->text = tag;
  set_attributes(node, attributes);
  return View(node);
}

template <class Attributes, ChildBuilder Build>
View element(std::string_view tag, const Attributes& attributes, Build&& children) {
  Node* node = new_keyed_node(NodeKind::Element);
  node->text = tag;
  set_attributes(node, attributes);
  set_children(node, children());
  return View(node);
}

inline View element(std::string_view tag, std::initializer_list<Attribute> attributes) {
  return element<std::initializer_list<Attribute>>(tag, attributes);
}

template <ChildBuilder Build>
View element(std::string_view tag, std::initializer_list<Attribute> attributes, Build&& children) {
  return element<std::initializer_list<Attribute>>(tag, attributes, std::forward<Build>(children));
}

// A keyed node: it takes its key first, then its children are built.
template <ChildBuilder Build>
View keyed_node_with_children(NodeKind kind, Build&& children) {
  Node* node = new_keyed_node(kind);
  set_children(node, children());
  return View(node);
}

template <ChildBuilder Build>
View component(Build&& body) {
  return keyed_node_with_children(NodeKind::Component, std::forward<Build>(body));
}

template <ChildBuilder Build>
View fragment(Build&& children) {
  return keyed_node_with_children(NodeKind::Fragment, std::forward<Build>(children));
}

// The content (a view, possibly a text or null) is chosen while rendering.
template <ChildBuilder Build>
View dynamic_child(Build&& content) {
  return keyed_node_with_children(NodeKind::DynamicChild, std::forward<Build>(content));
}

template <ChildBuilder Build>
View async_region(Build&& content) {
  return keyed_node_with_children(NodeKind::AsyncRegion, std::forward<Build>(content));
}

inline View placeholder() { return View(new_keyed_node(NodeKind::Placeholder)); }

// Takes one key per keyed element of the template, root first.
inline Node* new_template_node(const ViewTemplate& markup) {
  const std::size_t keyed = markup.keyed();
  // The root's key; the other keyed elements take theirs with it.
  Node* node = keyed == 0 ? new_node(NodeKind::Template, false, {})
                          : new_node(NodeKind::Template, true, take_hydration_keys(keyed));
  node->markup = &markup;
  return node;
}

inline View template_element(const ViewTemplate& markup) { return View(new_template_node(markup)); }

// A template with a "{children}" slot: its elements take their keys first,
// then its children are built, as for the same elements built one by one.
template <ChildBuilder Build>
View template_element(const ViewTemplate& markup, Build&& children) {
  Node* node = new_template_node(markup);
  set_children(node, children());
  return View(node);
}

// Writes the markup of a view; takes no keys. `escape` is false for the
// content of script and style elements.
void render_view(View view, MarkupWriter& out, bool escape = true);
void render_view(View view, std::string& out, bool escape = true);

// Elements written "<tag .../>" without content or end tag.
bool is_void_element(std::string_view tag);

// Marker texts.
inline constexpr std::string_view empty_text_marker = "<!>";
void append_closing_marker(MarkupWriter& out, const HydrationKey& key);

}  // namespace tessel::render
