#pragma once

// Loading an XML document from a file, as text or as binary XML.

#include <cstdint>
#include <memory>

#include "file/file.h"
#include "xml/xml_node.h"

// Reads a whole document from file's current position into document: the
// text form (UTF-8, with or without byte-order mark) or, when the file
// begins with "BXML", the binary form (xml/binary_xml.h). A tree that
// document holds on entry is destroyed first.
//
// True when a whole document was read and the file holds no error. On
// failure document holds the part of the tree built so far, or nothing; the
// caller owns it either way. line and column (both from 1) are always
// written: where reading stopped.
bool xml_load_document(std::unique_ptr<xml_node>& document, i_file& file, uint32_t& line,
                       uint32_t& column);
