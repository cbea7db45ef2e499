/*
 * Collects what a page says about its title, its html and body attributes and its links, and
 * writes the title and attributes as text. set_title, register_link and register_stylesheet look
 * up the request's HeadMetadata, store into it and return a placeholder to the page. Without
 * metadata a title is dropped, and a link is built but not inserted. Fixed strings are stored as
 * views, so these functions copy them into the arena first. Registering has to be finished before
 * the head is written.
 */
#include "render/head_metadata.hpp"

#include <array>

#include "render/escape.hpp"
#include "render/render_arena.hpp"
#include "render/request_context.hpp"

namespace tessel::render {

void HeadMetadata::clear() {
  // Field by field: the extra attribute lists keep their buffers.
  html.lang.reset();
  html.dir.reset();
  html.class_name.reset();
  html.extra.clear();
  body.class_name.reset();
  body.id.reset();
  body.extra.clear();
  has_title_ = false;
  fixed_title_ = {};
  if (title_text_) title_text_ = nullptr;
  if (title_formatter_) title_formatter_ = nullptr;
  tags_.clear();
  // Generated link ids start over with the next page, so its first links find their ids in the
  // ready-made table.
  tag_number_ = 0;
}

// The latest title replaces the earlier one whole, a formatter included. Only a view is kept, so
// the text must stay alive until the title is written.
void HeadMetadata::set_title(std::string_view text) {
  has_title_ = true;
  fixed_title_ = text;
  if (title_text_) title_text_ = nullptr;
  if (title_formatter_) title_formatter_ = nullptr;
}

void HeadMetadata::set_title(std::string_view text, TitleFormatter formatter) {
  has_title_ = true;
  fixed_title_ = text;
  title_text_ = nullptr;
  title_formatter_ = std::move(formatter);
}

void HeadMetadata::set_title(TitleText text, TitleFormatter formatter) {
  has_title_ = true;
  fixed_title_ = {};
  title_text_ = std::move(text);
  title_formatter_ = std::move(formatter);
}

void HeadMetadata::append_title(MarkupWriter& out) const {
  if (!title_text_ && !title_formatter_) {
    out.put(fixed_title_);  // the common case: no function to call
    return;
  }
  // The functions run now, not when the title was set, and the formatter gets the finished text:
  // "Home" with a formatter that adds " - Docs" gives "Home - Docs".
  std::string text = title_text_ ? title_text_() : std::string(fixed_title_);
  out.put(title_formatter_ ? title_formatter_(std::move(text)) : text);
}

void HeadMetadata::insert_tag(std::string_view id, View element) {
  for (HeadTag& tag : tags_) {
    // A repeated id replaces the element but keeps its place, so the order of the tags is the
    // order in which their ids first appeared.
    if (tag.id == id) {
      tag.element = element;
      return;
    }
  }
  tags_.push_back({id, element});
}

namespace {

void append_part(MarkupWriter& out, std::string_view name, std::string_view value, bool escape) {
  // The space goes in front of each part, so the html or body opening needs none of its own and
  // stays tight when there are no attributes.
  out.put(' ');
  out.put(name);
  out.put("=\"");
  if (escape) {
    append_escaped_attribute(out, value);
  } else {
    out.put(value);
  }
  out.put('"');
}

void append_optional_part(MarkupWriter& out, std::string_view name, const std::optional<std::string_view>& value) {
  // An absent value writes nothing, while an empty one still writes the name with empty quotes.
  if (value) append_part(out, name, *value, true);
}

void append_extra_parts(MarkupWriter& out, const std::vector<Attribute>& extra) {
  for (const Attribute& attribute : extra) append_part(out, attribute.name, attribute.value, false);
}

HeadMetadata* head_metadata() { return use_context<HeadMetadata>(); }

// The prefix, "-link-" and digits: nothing that escaping changes.
static_assert(!attribute_needs_escaping(default_tag_id_prefix));
constexpr std::string_view link_id_infix = "-link-";
// The 20 is for the number: the largest uint64_t, 18446744073709551615, has 20 digits.
constexpr std::size_t max_tag_id_size = default_tag_id_prefix.size() + link_id_infix.size() + 20;

struct TagIdText {
  char text[max_tag_id_size] = {};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};

constexpr TagIdText make_tag_id(uint64_t number) {
  TagIdText id;
  for (char c : default_tag_id_prefix) id.text[id.size++] = c;
  for (char c : link_id_infix) id.text[id.size++] = c;
  char digits[20];
  std::size_t count = 0;
  // Digits come out last one first and are then copied in reverse: 42 is stored as 2, 4 and
  // written as 42. Testing at the end of the loop gives the number 0 its one digit.
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) id.text[id.size++] = digits[--count];
  return id;
}

// The ids of the first links of a page, made when the program is compiled.
constexpr std::size_t fixed_tag_ids = 16;
constexpr auto tag_ids = [] {
  std::array<TagIdText, fixed_tag_ids> ids{};
  for (std::size_t n = 0; n < fixed_tag_ids; ++n) ids[n] = make_tag_id(n);
  return ids;
}();

std::string_view generated_tag_id(uint64_t number) {
  // Numbers 0 to 15 point into the constant table. A larger one is built in a local, whose bytes
  // must be copied to the arena before a view of them leaves this function.
  if (number < fixed_tag_ids) return tag_ids[number].view();
  TagIdText id = make_tag_id(number);
  return arena_copy(id.view());
}

}  // namespace

void append_html_attribute_text(MarkupWriter& out, const HtmlAttributes& attributes) {
  append_optional_part(out, "lang", attributes.lang);
  append_optional_part(out, "dir", attributes.dir);
  append_optional_part(out, "class", attributes.class_name);
  append_extra_parts(out, attributes.extra);
}

void append_body_attribute_text(MarkupWriter& out, const BodyAttributes& attributes) {
  append_optional_part(out, "class", attributes.class_name);
  append_optional_part(out, "id", attributes.id);
  append_extra_parts(out, attributes.extra);
}

void append_body_opening_tag(MarkupWriter& out, const HeadMetadata& metadata) {
  out.put("<body");
  append_body_attribute_text(out, metadata.body);
  out.put('>');
}

void ensure_head_metadata() {
  RequestContext* context = current_request_context();
  // Metadata already set for the request is kept, and with no request there is nothing to attach
  // to.
  if (context == nullptr || context->head_metadata != nullptr) return;
  context->created_head_metadata = std::make_unique<HeadMetadata>();
  // created_head_metadata owns the object; head_metadata only points at it.
  context->head_metadata = context->created_head_metadata.get();
}

View set_title(std::string_view text) {
  if (HeadMetadata* metadata = head_metadata()) metadata->set_title(arena_copy(text));
  return placeholder();
}

View set_title(std::string_view text, TitleFormatter formatter) {
  if (HeadMetadata* metadata = head_metadata()) metadata->set_title(arena_copy(text), std::move(formatter));
  return placeholder();
}

View set_title(TitleText text, TitleFormatter formatter) {
  if (HeadMetadata* metadata = head_metadata()) metadata->set_title(std::move(text), std::move(formatter));
  return placeholder();
}

namespace {

// A link registration around its attributes: the tag number, the tag id and
// the element's key here, then the caller adds the attributes and calls
// finish_link to insert the element and leave a placeholder.
struct LinkRegistration {
  HeadMetadata* metadata;
  Attribute id;  // a generated id is known to need no escaping
  Node* link;
};

LinkRegistration begin_link(const std::optional<std::string_view>& given_id) {
  HeadMetadata* metadata = head_metadata();
  // A number is used up even when the link brings its own id, so such a link still counts in the
  // numbering of later ones.
  uint64_t number = metadata != nullptr ? metadata->next_tag_number() : 0;
  Attribute id = given_id ? Attribute("id", arena_copy(*given_id)) : Attribute("id", generated_tag_id(number), true);
  Node* link = new_keyed_node(NodeKind::Element);
  link->text = "link";
  return {metadata, id, link};
}

View finish_link(const LinkRegistration& registration, const Attribute* attributes, std::size_t count) {
  // The array is not copied here; it must live as long as the node, which is why both callers
  // place it in the arena.
  registration.link->attributes = attributes;
  registration.link->attribute_count = static_cast<uint32_t>(count);
  if (registration.metadata != nullptr)
    registration.metadata->insert_tag(registration.id.value, View(registration.link));
  return placeholder();
}

}  // namespace

View register_link(const LinkOptions& options) {
  LinkRegistration registration = begin_link(options.id);

  // Attributes in their fixed order after the extra ones and id, each only when present.
  using Text = std::optional<std::string_view> LinkOptions::*;
  static constexpr std::pair<std::string_view, Text> texts[] = {
      {"as", &LinkOptions::as},
      {"crossorigin", &LinkOptions::crossorigin},
      {"disabled", nullptr},  // boolean: added with an empty value when true
      {"fetchpriority", &LinkOptions::fetchpriority},
      {"href", &LinkOptions::href},
      {"hreflang", &LinkOptions::hreflang},
      {"imagesizes", &LinkOptions::imagesizes},
      {"imagesrcset", &LinkOptions::imagesrcset},
      {"integrity", &LinkOptions::integrity},
      {"media", &LinkOptions::media},
      {"prefetch", &LinkOptions::prefetch},
      {"referrerpolicy", &LinkOptions::referrerpolicy},
      {"rel", &LinkOptions::rel},
      {"sizes", &LinkOptions::sizes},
      {"title", &LinkOptions::title},
      {"type", &LinkOptions::type},
      {"blocking", &LinkOptions::blocking},
  };
  // Absent and false both leave the attribute out, because in HTML the mere presence of a boolean
  // attribute turns it on.
  bool disabled = options.disabled.value_or(false);
  std::size_t count = options.attributes.size() + 1;
  // Must count exactly what the loops below write. Two extra attributes, the id, then href and
  // rel, with disabled false, make 2 + 1 + 2 = 5.
  for (const auto& [name, member] : texts) count += member != nullptr ? (options.*member).has_value() : disabled;

  Attribute* attributes = arena_array<Attribute>(count);
  std::size_t next = 0;
  for (const Attribute& extra : options.attributes) {
    attributes[next++] = {arena_copy(extra.name), arena_copy(extra.value)};
  }
  attributes[next++] = registration.id;
  for (const auto& [name, member] : texts) {
    if (member == nullptr) {
      if (disabled) attributes[next++] = {name, ""};
    } else if (const std::optional<std::string_view>& value = options.*member) {
      attributes[next++] = {name, arena_copy(*value)};
    }
  }
  return finish_link(registration, attributes, count);
}

// The same as register_link({.id = id, .href = href, .rel = "stylesheet"}),
// without going through the eighteen optional arguments.
View register_stylesheet(std::string_view href, std::optional<std::string_view> id) {
  static constexpr Attribute rel_stylesheet{"rel", "stylesheet"};
  LinkRegistration registration = begin_link(id);
  // Raw arena memory, so each attribute is constructed in place. The three keep the order id,
  // href, rel that register_link gives, and the 3 here must match the count passed to finish_link.
  auto* attributes = static_cast<Attribute*>(arena_allocate(3 * sizeof(Attribute), alignof(Attribute)));
  new (attributes) Attribute(registration.id);
  new (attributes + 1) Attribute("href", arena_copy(href));
  new (attributes + 2) Attribute(rel_stylesheet);
  return finish_link(registration, attributes, 3);
}

}  // namespace tessel::render
