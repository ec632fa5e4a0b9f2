#pragma once

// The text pieces of an element as the writers walk them: one more than
// there are children.

#include <cstddef>

#include "xml/xml_node.h"

// Piece i, for i from 0 up to the number of children. Only callers can break
// the shape of Text; an element that holds too few pieces reads as empty
// ones where it has none, so that no writer reads past its Text.
inline const String& ElementPiece(const xml_node& element, size_t i) {
  static const String empty;
  return i < element.Text.size() ? element.Text[i] : empty;
}
