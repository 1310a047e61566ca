#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendrel {

// A physical key as the hotkey services see it, the same on every platform. Left and right
// modifiers are one key each, so "ctrl" matches either Control key.
enum class Key : std::uint8_t {
  kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM,
  kN, kO, kP, kQ, kR, kS, kT, kU, kV, kW, kX, kY, kZ,
  kDigit0, kDigit1, kDigit2, kDigit3, kDigit4, kDigit5, kDigit6, kDigit7, kDigit8, kDigit9,
  kNum0, kNum1, kNum2, kNum3, kNum4, kNum5, kNum6, kNum7, kNum8, kNum9,
  kNumAdd, kNumEnter, kNumDivide, kNumMultiply, kNumSubtract, kNumDecimal,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kF13, kF14, kF15, kF16, kF17, kF18, kF19, kF20, kF21, kF22, kF23, kF24,
  kCtrl, kAlt, kShift, kWindows,
  kSpace, kEnter, kEscape, kTab, kBackspace,
  kCount
};

inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::kCount);

// Offsets into the contiguous runs above, for the platform key maps.
inline Key letter_key(int i) { return static_cast<Key>(static_cast<int>(Key::kA) + i); }
inline Key digit_key(int d) { return static_cast<Key>(static_cast<int>(Key::kDigit0) + d); }
inline Key keypad_digit_key(int d) { return static_cast<Key>(static_cast<int>(Key::kNum0) + d); }
inline Key function_key(int n) { return static_cast<Key>(static_cast<int>(Key::kF1) + n - 1); }

class KeySet {
 public:
  KeySet() = default;
  void insert(Key k) { bits_.set(index(k)); }
  void erase(Key k) { bits_.reset(index(k)); }
  bool contains(Key k) const { return bits_.test(index(k)); }
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }
  bool is_subset_of(const KeySet& other) const { return (bits_ & ~other.bits_).none(); }
  friend bool operator==(const KeySet&, const KeySet&) = default;

 private:
  static std::size_t index(Key k) { return static_cast<std::size_t>(k); }
  std::bitset<kKeyCount> bits_;
};

// The canonical name of a key, as parse_key_text accepts it ("num add", "F10", "ctrl", "a").
std::string_view key_name(Key k);

// Parses a hotkey text: key names joined by "+", case-insensitive, white space around each
// name ignored. Throws HotkeyError naming the text for an unknown name, an empty name or a key
// given twice.
KeySet parse_key_text(std::string_view text);

}  // namespace wendrel
