#pragma once

// Saving an XML document to a file, as text or as binary XML.

#include <cstdint>
#include <string>

#include "common/text.h"
#include "file/file.h"
#include "xml/xml_node.h"

// Save flags, combined with |.
inline constexpr uint32_t XmlSaveIndented = 1;       // tabs and line breaks
inline constexpr uint32_t XmlSaveByteOrderMark = 2;  // EF BB BF first
inline constexpr uint32_t XmlSaveNoDeclaration = 4;  // no <?xml ...?> line
inline constexpr uint32_t XmlSaveBinary = 8;         // binary XML; others ignored

// Writes the document whose root is given (nothing at all when it is null)
// to file and flushes it. Reports nothing: failures stay in the file's last
// error, which the caller checks. What the text reader would refuse or read
// back differently is not written: a name that is not an XML name, a comment
// holding control characters, a comment as the root (text form), more than
// 255 attributes (binary form), an element nested deeper than XmlMaxDepth
// each record 0x40003 "Error occurred while writing to the file." in the
// file and write nothing of that element. The content of an element that
// sets xml:space to "preserve", its children's included, is written compact
// in either layout and its spaces as they are, since the reader keeps every
// whitespace byte there.
void xml_save_document(const xml_node* document, o_file& file, uint32_t flags);

// Writes one element and its subtree at level (-1 compact, 0 and above the
// depth in the indented layout).
void xml_write_element(const xml_node& element, o_file& file, int32_t level);

// Appends the escaped UTF-8 form of text to output, for an attribute value
// when attribute is true and for element text otherwise.
void xml_write_text(std::string& output, const String& text, bool attribute);
