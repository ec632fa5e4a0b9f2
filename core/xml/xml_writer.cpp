#include "xml/xml_writer.h"

#include <string>
#include <string_view>

#include "common/utf_conversion.h"
#include "element_pieces.h"
#include "file/file_utilities.h"
#include "refused_write.h"
#include "xml/binary_xml.h"
#include "xml_name.h"

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr std::string_view CommentName = "!--";
constexpr std::string_view ZeroWidthSpace = "\xE2\x80\x8B";
constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

void Send(o_file& file, std::string& buffer) {
  Write(file, buffer.data(), buffer.size());
  buffer.clear();
}

bool IsHighSurrogate(char16_t unit) { return (unit & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t unit) { return (unit & 0xFC00) == 0xDC00; }
bool IsNonCharacter(char16_t unit) { return unit >= 0xFFFE; }

// Whether the units from i on begin with a surrogate pair.
bool IsPairAt(std::u16string_view text, size_t i) {
  return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
}

// A unit whose UTF-8 form the reader refuses: an unpaired surrogate or one of
// the two non-characters U+FFFE and U+FFFF.
bool IsUnreadable(std::u16string_view text, size_t i) {
  const char16_t unit = text[i];
  if (IsLowSurrogate(unit)) {
    return i == 0 || !IsHighSurrogate(text[i - 1]);
  }
  return IsNonCharacter(unit) || (IsHighSurrogate(unit) && !IsPairAt(text, i));
}

// Names the reader would not read back would change the markup around them
// (a name from a binary file may hold any bytes).
bool HasXmlNames(const xml_node& element) {
  if (!IsXmlName(element.Name)) {
    return false;
  }
  for (const auto& attribute : element.Attributes) {
    if (!IsXmlName(attribute.first)) {
      return false;
    }
  }
  return true;
}

// Appends the UTF-8 form of units that hold no NUL, through one scratch
// buffer per text.
class Utf8Appender {
 public:
  explicit Utf8Appender(std::string& output) : Output(output) {}
  void Append(std::u16string_view units) {
    Utf16ToUtf8(scratch, units.data(), units.size());
    Output += scratch;
  }

 private:
  std::string& Output;
  std::string scratch;
};

void AppendReference(std::string& output, char16_t unit) {
  output += "&#";
  output += std::to_string(static_cast<unsigned>(unit));
  output += ';';
}

// Whether a text may go into a CDATA section: it spans lines, and the
// reader gives back every unit of it (it drops CR there and refuses other
// control bytes and the non-characters).
bool FitsCdata(std::u16string_view text) {
  bool hasLineFeed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'\n') {
      hasLineFeed = true;
    } else if ((unit < 0x20 && unit != u'\t') || (unit >= 0xD800 && IsUnreadable(text, i))) {
      return false;
    }
  }
  return hasLineFeed && text.find(u"]]>") == std::u16string_view::npos;
}

void AppendCdata(std::string& output, std::u16string_view text) {
  Utf8Appender utf8(output);
  output += "<![CDATA[";
  for (size_t lineFeed; (lineFeed = text.find(u'\n')) != std::u16string_view::npos;) {
    utf8.Append(text.substr(0, lineFeed));
    output += "\r\n";
    text.remove_prefix(lineFeed + 1);
  }
  utf8.Append(text);
  output += "]]>";
}

// The length of the run of units from i on that stand for themselves.
size_t PlainRunLength(std::u16string_view text, size_t i, bool attribute) {
  const size_t start = i;
  while (i < text.size()) {
    const char16_t unit = text[i];
    if (unit <= 0x20 || unit == u'<' || unit == u'&' || (attribute && unit == u'"')) {
      break;
    }
    if (unit < 0xD800) {
      ++i;
    } else if (IsPairAt(text, i)) {
      i += 2;
    } else if (IsUnreadable(text, i)) {
      break;
    } else {
      ++i;
    }
  }
  return i - start;
}

void AppendEscaped(std::string& output, std::u16string_view text, bool attribute) {
  Utf8Appender utf8(output);
  // The reader drops leading and trailing whitespace and merges runs, so the
  // first space, the last and every other one of a run go as references.
  bool escapeNextSpace = true;
  for (size_t i = 0; i < text.size();) {
    if (const size_t run = PlainRunLength(text, i, attribute); run != 0) {
      utf8.Append(text.substr(i, run));
      escapeNextSpace = false;
      i += run;
      continue;
    }
    const char16_t unit = text[i];
    if (unit == u' ' && !escapeNextSpace && i + 1 != text.size()) {
      output += ' ';
      escapeNextSpace = true;
      ++i;
      continue;
    }
    escapeNextSpace = false;
    if (unit == u'<') {
      output += "&lt;";
    } else if (unit == u'&') {
      output += "&amp;";
    } else if (unit == u'"') {
      output += "&quot;";
    } else {
      // Spaces, control units, unpaired surrogates and the non-characters.
      AppendReference(output, unit);
    }
    ++i;
  }
}

void AppendText(std::string& output, std::u16string_view text, bool attribute) {
  if (!attribute && FitsCdata(text)) {
    AppendCdata(output, text);
  } else {
    AppendEscaped(output, text, attribute);
  }
}

// The reader refuses control bytes other than TAB, LF and CR in a comment.
bool FitsComment(std::u16string_view text) {
  for (const char16_t unit : text) {
    if (unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') {
      return false;
    }
  }
  return true;
}

void AppendComment(std::string& output, std::u16string_view text) {
  output += " ";
  Utf8Appender utf8(output);
  for (size_t i = 0; i < text.size();) {
    const char16_t unit = text[i];
    if (unit == u'\n') {
      output += "\r\n";
    } else if (unit == u'-' && i != 0 && text[i - 1] == u'-') {
      // "--" may not stand inside a comment.
      output += ZeroWidthSpace;
      output += '-';
    } else if (IsPairAt(text, i)) {
      utf8.Append(text.substr(i, 2));
      ++i;
    } else if (IsUnreadable(text, i)) {
      output += ReplacementCharacter;
    } else {
      utf8.Append(text.substr(i, 1));
    }
    ++i;
  }
  output += " -->";
}

// Whether the element switches the reader's whitespace mode to preserve for
// its content, as the reader decides it.
bool AsksToPreserve(const xml_node& element) {
  const auto space = element.Attributes.find("xml:space");
  return space != element.Attributes.end() && space->second == u"preserve";
}

void AppendLineBreak(std::string& output, int32_t tabs) {
  output += "\r\n";
  if (tabs > 0) {
    output.append(static_cast<size_t>(tabs), '\t');
  }
}

// Writes the element through buffer, which is empty on entry and on return.
// depth is its nesting level (1 for the element first written), preserve
// whether the reader keeps the whitespace of the content around it.
void WriteElement(const xml_node& element, o_file& file, int32_t level, size_t depth, bool preserve,
                  std::string& buffer) {
  if (element.Name == CommentName) {
    const String& text = ElementPiece(element, 0);
    if (!FitsComment(text)) {
      RecordWriteRefused(file);
      return;
    }
    buffer += '<';
    buffer += CommentName;
    AppendComment(buffer, text);
    Send(file, buffer);
    return;
  }
  // The reader refuses a deeper element, and the writer recurses per level.
  if (!HasXmlNames(element) || depth > XmlMaxDepth) {
    RecordWriteRefused(file);
    return;
  }
  preserve = preserve || AsksToPreserve(element);
  if (preserve) {
    // The reader keeps every line break and tab of such content, so the
    // element and what it holds are written compact, and no line break may
    // stand for a space.
    level = -1;
  }
  buffer += '<';
  buffer += element.Name;
  for (const auto& [name, value] : element.Attributes) {
    buffer += ' ';
    buffer += name;
    buffer += "=\"";
    AppendEscaped(buffer, value, true);
    buffer += '"';
  }

  if (level != 0 && element.Children.empty()) {
    const String& text = ElementPiece(element, 0);
    if (text.empty()) {
      buffer += level >= 1 ? " />" : "/>";
    } else {
      buffer += '>';
      AppendText(buffer, text, false);
      buffer += "</";
      buffer += element.Name;
      buffer += '>';
    }
    Send(file, buffer);
    return;
  }

  buffer += '>';
  const size_t children = element.Children.size();
  const int32_t childLevel = level < 0 ? -1 : level + 1;
  for (size_t i = 0; i <= children; ++i) {
    const bool childFollows = i != children;
    std::u16string_view text = ElementPiece(element, i);
    bool mark = level >= 0;
    bool writeText = true;
    if (text.empty()) {
      if (level >= 0) {
        AppendLineBreak(buffer, childFollows ? level + 1 : 0);
      }
      writeText = false;
    } else if (!preserve && childFollows && text.back() == u' ' && !(i == 0 && text.size() == 1)) {
      // The line break stands for the space. A lone space before the first
      // child is kept and written as a reference instead: the reader drops
      // a line break right after the start tag.
      text.remove_suffix(1);
      if (text.empty()) {
        AppendLineBreak(buffer, level + 1);
        writeText = false;
      } else {
        mark = true;
      }
    }
    if (writeText) {
      if (!preserve && i != 0 && text.size() >= 2 && text.front() == u' ') {
        // After a child, a line break stands for a leading space.
        text.remove_prefix(1);
        AppendLineBreak(buffer, level + 1);
      } else if (level >= 0) {
        AppendLineBreak(buffer, level + 1);
      }
      AppendText(buffer, text, false);
      if (mark) {
        AppendLineBreak(buffer, childFollows ? level + 1 : 0);
      }
    }
    if (childFollows) {
      Send(file, buffer);
      WriteElement(*element.Children[i], file, childLevel, depth + 1, preserve, buffer);
    }
  }
  if (level > 0) {
    buffer.append(static_cast<size_t>(level), '\t');
  }
  buffer += "</";
  buffer += element.Name;
  buffer += '>';
  Send(file, buffer);
}

}  // namespace

void xml_save_document(const xml_node* document, o_file& file, uint32_t flags) {
  if (document == nullptr) {
    return;
  }
  if ((flags & XmlSaveBinary) != 0) {
    WriteBinaryXml(*document, file);
    file.Flush();
    return;
  }
  // The reader drops comments, so a comment as the root would be a text
  // with no root at all, which never loads again.
  if (document->Name == CommentName) {
    RecordWriteRefused(file);
    return;
  }
  if ((flags & XmlSaveByteOrderMark) != 0) {
    Write(file, ByteOrderMark.data(), ByteOrderMark.size());
  }
  if ((flags & XmlSaveNoDeclaration) == 0) {
    Write(file, Declaration.data(), Declaration.size());
  }
  xml_write_element(*document, file, (flags & XmlSaveIndented) != 0 ? 0 : -1);
  Write(file, "\r\n", 2);
  file.Flush();
}

void xml_write_element(const xml_node& element, o_file& file, int32_t level) {
  std::string buffer;
  WriteElement(element, file, level, 1, false, buffer);
}

void xml_write_text(std::string& output, const String& text, bool attribute) {
  AppendText(output, text, attribute);
}
