#pragma once

// A handler of the binary readers' events that writes each down, so that a
// test can compare what a reader delivered as one line.

#include <string>

#include "common/utf_conversion.h"
#include "xml/binary_xml.h"

namespace XmlTesting {

// "begin;<r;a=1;'x';data ab;>;end;": each event, texts and values as UTF-8.
class EventLog : public xml_reader_interface {
 public:
  void OnBeginDocument() override { Events += "begin;"; }
  void OnEndDocument() override { Events += "end;"; }
  void OnStartTag(const std::string& name) override { Events += "<" + name + ";"; }
  void OnEndTag() override { Events += ">;"; }
  void OnAttribute(const std::string& name, const String& value) override {
    Events += name + "=" + Utf16ToUtf8(value) + ";";
  }
  void OnText(const String& text) override { Events += "'" + Utf16ToUtf8(text) + "';"; }
  void OnData(const std::string& data) override { Events += "data " + data + ";"; }

  std::string Events;
};

}  // namespace XmlTesting
