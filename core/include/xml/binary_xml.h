#pragma once

// The binary form of an element tree.
//
// A stream begins with the magic "BXML" (42 58 4D 4C), a format byte and a
// second header byte, then the root's element record. Names are written once
// and then referred to by id, lengths are unsigned varints (7 bits a byte,
// least significant first, 0x80 on every byte but the last), texts are UTF-8.
// Format 1 counts its lists and is the only one written; format 2 ends them
// with id 0 and may carry narrow data; both are read.
//
// Every read and write goes through the file interfaces and is whole: a
// short read records 0x40002 and a short write 0x40004 in the file, and the
// file's last error is the only error either direction reports. Reading
// stops at the first such error.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "xml/xml_node.h"

// Receives the events of a format reader. Every default does nothing.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void OnBeginDocument() {}
  virtual void OnEndDocument() {}
  virtual void OnStartTag(const std::string& name) { (void)name; }
  virtual void OnEndTag() {}
  virtual void OnAttribute(const std::string& name, const String& value) {
    (void)name;
    (void)value;
  }
  virtual void OnText(const String& text) { (void)text; }
  // A narrow-data item of format 2.
  virtual void OnData(const std::string& data) { (void)data; }
};

// Builds the element tree from the events into a document pointer, which
// it borrows: the first start tag replaces whatever tree the pointer held.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(std::unique_ptr<xml_node>& document) : Document(document) {}

  void OnBeginDocument() override;
  void OnEndDocument() override;
  void OnStartTag(const std::string& name) override;
  void OnEndTag() override;
  void OnAttribute(const std::string& name, const String& value) override;
  void OnText(const String& text) override;

 private:
  std::unique_ptr<xml_node>& Document;
  // The open elements, innermost last; owned by the tree.
  std::vector<xml_node*> tagStack;
};

// Reads the format byte and the second header byte from file, which stands
// right after the magic, then the document in that format, handing its
// events to handler. True when a whole document was read and the file holds
// no error; false for a format byte other than 1 and 2 (the file's error
// then untouched) and for every failure of reading.
bool ReadBinaryXml(xml_reader_interface& handler, i_file& file);

// Writes root as a format-1 stream: the header and the root's record. True
// when the file holds no error afterwards.
bool WriteBinaryXml(const xml_node& root, o_file& file);
