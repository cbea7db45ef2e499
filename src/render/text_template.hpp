// A fixed text with named slots, split into pieces at compile time. The text
// is written as it will appear, with "{NAME}" where a slot's value goes; only
// the names given to the constructor are slots, so other braces (script
// blocks, template literals) are ordinary text.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tessel::render {

template <std::size_t MaxPieces>
class TextTemplate {
 public:
  static constexpr int no_slot = -1;

  struct Piece {
    std::string_view text;  // written first
    int slot = no_slot;     // then this slot's value, unless no_slot
  };

  consteval TextTemplate(std::string_view text, std::initializer_list<std::string_view> slot_names) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '{') continue;
      int slot = 0;
      for (std::string_view name : slot_names) {
        std::size_t end = i + 1 + name.size();
        if (end < text.size() && text.substr(i + 1, name.size()) == name && text[end] == '}') {
          add({text.substr(start, i - start), slot});
          start = end + 1;
          i = end;
          break;
        }
        ++slot;
      }
    }
    add({text.substr(start), no_slot});
  }

  constexpr const Piece* begin() const { return pieces_.data(); }
  constexpr const Piece* end() const { return pieces_.data() + count_; }
  constexpr std::size_t size() const { return count_; }

  // Number of pieces that end in the slot numbered `slot`.
  constexpr std::size_t count_of(int slot) const { return per_slot_[static_cast<std::size_t>(slot)]; }

 private:
  static constexpr std::size_t max_slot_names = 8;

  consteval void add(Piece piece) {
    if (count_ == MaxPieces) throw "TextTemplate: more pieces than MaxPieces";
    if (piece.slot != no_slot) {
      if (static_cast<std::size_t>(piece.slot) >= max_slot_names) throw "TextTemplate: more slot names than it counts";
      ++per_slot_[static_cast<std::size_t>(piece.slot)];
    }
    pieces_[count_++] = piece;
  }

  std::array<Piece, MaxPieces> pieces_{};
  std::array<std::size_t, max_slot_names> per_slot_{};
  std::size_t count_ = 0;
};

}  // namespace tessel::render
