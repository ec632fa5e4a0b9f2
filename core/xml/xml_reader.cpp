// The element parser of the XML text reader, and the loader that picks the
// text or the binary reader.

#include "xml/xml_reader.h"

#include "xml/binary_xml.h"
#include "xml_tokenizer.h"

namespace {

void AppendText(String& piece, String& text) {
  if (piece.empty()) {
    piece.swap(text);  // a long text is moved, not copied
  } else {
    piece += text;
  }
}

// Parses the rest of an element up to and including its end: token is the
// one after its start tag. inherited is the whitespace mode of the content
// around the element, depth its nesting level (the root's is 1). The token
// after the element's end is left for the caller to read, in its own mode.
bool ParseElement(xml_tokenizer& tokenizer, xml_token token, xml_node& element, bool inherited,
                  size_t depth) {
  bool preserve = inherited;
  while (token == xml_token::AttributeName) {
    // The attribute joins the element only once its "=" is read, so a
    // failed load leaves no attribute the input never gave a value.
    std::string name = std::move(tokenizer.Name());
    const auto place = element.Attributes.lower_bound(name);
    if ((place != element.Attributes.end() && place->first == name) ||
        tokenizer.Next() != xml_token::Equals) {
      return false;
    }
    const auto attribute = element.Attributes.emplace_hint(place, std::move(name), String());
    String& value = attribute->second;
    while ((token = tokenizer.Next()) == xml_token::Text) {
      AppendText(value, tokenizer.Text());
    }
    // Only a switch on: what the element inherited stays otherwise.
    if (attribute->first == "xml:space" && value == u"preserve") {
      preserve = true;
    }
  }
  if (token == xml_token::EmptyElementEnd) {
    return true;
  }
  if (token != xml_token::TagEnd) {
    return false;
  }
  tokenizer.SetPreserve(preserve);
  for (;;) {
    token = tokenizer.Next();
    if (token == xml_token::Text) {
      AppendText(element.Text.back(), tokenizer.Text());
    } else if (token == xml_token::StartTag) {
      if (depth >= XmlMaxDepth) {
        return false;
      }
      auto owned = std::make_unique<xml_node>(std::move(tokenizer.Name()));
      xml_node& child = *owned;
      xml_node_insert_child(&element, element.Text.size(), std::move(owned));
      if (!ParseElement(tokenizer, tokenizer.Next(), child, preserve, depth + 1)) {
        return false;
      }
    } else if (token == xml_token::EndTag) {
      break;
    } else {
      return false;
    }
  }
  if (tokenizer.Name() != element.Name || tokenizer.Next() != xml_token::TagEnd) {
    return false;
  }
  // The content after the end tag is the surrounding element's.
  tokenizer.SetPreserve(inherited);
  return true;
}

}  // namespace

bool xml_load_document(std::unique_ptr<xml_node>& document, i_file& file, uint32_t& line,
                       uint32_t& column) {
  document.reset();
  xml_tokenizer tokenizer(file);
  bool loaded = false;
  const xml_token first = tokenizer.Next();
  if (first == xml_token::StartTag) {
    // The root is in the document at once, so a failed load leaves the part
    // that was read for the caller.
    document = std::make_unique<xml_node>(std::move(tokenizer.Name()));
    loaded = ParseElement(tokenizer, tokenizer.Next(), *document, false, 1) &&
             tokenizer.Next() == xml_token::EndOfInput && !file.HasError();
  } else if (first == xml_token::BinaryMarker) {
    binary_reader handler(document);
    loaded = ReadBinaryXml(handler, file);
  }
  line = tokenizer.Line();
  column = tokenizer.Column() + 1;
  return loaded;
}
