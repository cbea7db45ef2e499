// The fixed markup of a template element, split when the program is
// compiled: "{hk}" where each keyed element's data-hk attribute goes
// (directly after the tag name and the attributes that come before it), and
// "{children}" where the views built for it go. It also knows, from the
// split, how much room its markup can take on each side of the children, so
// that writing it reserves room once per side instead of once per piece.
#pragma once

#include <cstddef>
#include <string_view>

#include "render/hydration_key.hpp"
#include "render/text_template.hpp"

namespace tessel::render {

inline constexpr std::string_view data_hk_open = " data-hk=\"";
// data_hk_open, the key, then the closing quote.
inline constexpr std::size_t max_data_hk_size = data_hk_open.size() + max_hydration_key_size + 1;

class ViewTemplate {
 public:
  using Pieces = TextTemplate<16>;
  using Piece = Pieces::Piece;
  static constexpr int hk_slot = 0;
  static constexpr int children_slot = 1;

  consteval explicit ViewTemplate(std::string_view markup) : pieces_(markup, {"hk", "children"}) {
    if (pieces_.count_of(children_slot) > 1) throw "view_template: more than one {children}";
    bool after = false;
    for (const Piece& piece : pieces_) {
      std::size_t room = piece.text.size() + (piece.slot == hk_slot ? max_data_hk_size : 0);
      (after ? room_after_children_ : room_through_children_) += room;
      if (piece.slot == children_slot) after = true;
    }
  }

  const Piece* begin() const { return pieces_.begin(); }
  const Piece* end() const { return pieces_.end(); }

  // The keyed elements, one key each.
  constexpr std::size_t keyed() const { return pieces_.count_of(hk_slot); }
  // The most bytes the markup takes up to the children (all of it when it has
  // no children slot), and after them.
  constexpr std::size_t room_through_children() const { return room_through_children_; }
  constexpr std::size_t room_after_children() const { return room_after_children_; }

 private:
  Pieces pieces_;
  std::size_t room_through_children_ = 0;
  std::size_t room_after_children_ = 0;
};

consteval ViewTemplate view_template(std::string_view markup) { return ViewTemplate(markup); }

}  // namespace tessel::render
