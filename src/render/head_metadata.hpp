// The head-metadata collection: the title and the head tags that
// the application frame registers while it renders, and the html and body
// attributes, all written into the document frame after the body shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/view.hpp"

namespace tessel::render {

inline constexpr std::string_view default_tag_id_prefix = "tessel";

using TitleText = std::function<std::string()>;
using TitleFormatter = std::function<std::string(std::string)>;

struct HeadTag {
  std::string_view id;
  View element;  // a built element; keeps the key it took when registered
};

// Texts must stay valid for the request (literals or arena_copy).
struct HtmlAttributes {
  std::optional<std::string_view> lang;
  std::optional<std::string_view> dir;
  std::optional<std::string_view> class_name;
  std::vector<Attribute> extra;

  bool empty() const { return !lang && !dir && !class_name && extra.empty(); }
};

struct BodyAttributes {
  std::optional<std::string_view> class_name;
  std::optional<std::string_view> id;
  std::vector<Attribute> extra;

  bool empty() const { return !class_name && !id && extra.empty(); }
};

class HeadMetadata {
 public:
  // Empties the collection, keeping its buffers for the next request.
  void clear();

  void set_title(std::string_view text);  // no formatter
  void set_title(std::string_view text, TitleFormatter formatter);
  void set_title(TitleText text, TitleFormatter formatter);
  bool has_title() const { return has_title_; }
  // Evaluates the title text and applies the formatter.
  void append_title(MarkupWriter& out) const;
  // The title as it is written, when it is a fixed text without formatter
  // (no function to call); else null.
  const std::string_view* fixed_title() const {
    return has_title_ && !title_text_ && !title_formatter_ ? &fixed_title_ : nullptr;
  }

  // Registering an existing id replaces that entry's element in place.
  void insert_tag(std::string_view id, View element);
  const std::vector<HeadTag>& tags() const { return tags_; }

  // Advances the tag number and returns the new value (1 for the first link).
  uint64_t next_tag_number() { return ++tag_number_; }

  HtmlAttributes html;
  BodyAttributes body;

 private:
  bool has_title_ = false;
  std::string_view fixed_title_;
  TitleText title_text_;
  TitleFormatter title_formatter_;
  std::vector<HeadTag> tags_;
  uint64_t tag_number_ = 0;
};

// Html attribute text and body attribute text: " a=\"v\" b=\"w\"" or empty.
void append_html_attribute_text(MarkupWriter& out, const HtmlAttributes& attributes);
void append_body_attribute_text(MarkupWriter& out, const BodyAttributes& attributes);
// "<body" + body attribute text + ">"; the whole tag when there are no attributes.
inline constexpr std::string_view plain_body_opening_tag = "<body>";
void append_body_opening_tag(MarkupWriter& out, const HeadMetadata& metadata);

// The operations rendering code calls; they act on the collection of the
// current request context. Each returns the placeholder that stands for the
// registration in the body; keys are taken even without a collection.

// Creates a collection only when the current context holds none.
void ensure_head_metadata();

View set_title(std::string_view text);
View set_title(std::string_view text, TitleFormatter formatter);
View set_title(TitleText text, TitleFormatter formatter = {});

struct LinkOptions {
  std::span<const Attribute> attributes;  // extra attributes, written first
  std::optional<std::string_view> id;
  std::optional<std::string_view> as;
  std::optional<std::string_view> crossorigin;
  std::optional<bool> disabled;
  std::optional<std::string_view> fetchpriority;
  std::optional<std::string_view> href;
  std::optional<std::string_view> hreflang;
  std::optional<std::string_view> imagesizes;
  std::optional<std::string_view> imagesrcset;
  std::optional<std::string_view> integrity;
  std::optional<std::string_view> media;
  std::optional<std::string_view> prefetch;
  std::optional<std::string_view> referrerpolicy;
  std::optional<std::string_view> rel;
  std::optional<std::string_view> sizes;
  std::optional<std::string_view> title;
  std::optional<std::string_view> type;
  std::optional<std::string_view> blocking;
};

// Registers a link element as a head tag; the texts are copied into the render arena.
View register_link(const LinkOptions& options);
View register_stylesheet(std::string_view href, std::optional<std::string_view> id = {});

}  // namespace tessel::render
