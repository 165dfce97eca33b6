#pragma once
// The walk over one XML part of an Office document: element starts and ends and text, handed to
// a handler as they come. A quick scanner reads the plain XML that Office programs write
// (elements, attributes, text, the five predefined entities and character references) straight
// from the buffer, without copying it. Whatever lies outside that plain form (comments, CDATA,
// processing instructions, a document type, a name beyond ASCII, anything malformed) sends the
// part to libxml2, which walks it again from the start: what a part yields, and why it is
// refused, is libxml2's answer either way.

#include "platform/result.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace brind::docs {

// One attribute of an element start.
struct XmlAttribute {
    std::string_view prefix;  // empty without one
    std::string_view local;
    std::string_view value;  // references resolved and white space made spaces
};

class XmlAttributes {
public:
    explicit XmlAttributes(std::span<const XmlAttribute> attributes) : attributes_(attributes) {}
    // The value of the attribute whose full name ("prefix:local", or "local" alone) is `name`.
    std::optional<std::string_view> get(std::string_view name) const;

private:
    std::span<const XmlAttribute> attributes_;
};

// What a walk hears of the part: element starts (an empty element is a start and an end) by
// their local names, element ends, and text with its references resolved, in pieces.
struct XmlHandler {
    virtual ~XmlHandler() = default;
    virtual Result<void> start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual Result<void> end(std::string_view name) = 0;
    virtual void text(std::string_view characters) = 0;
    // Back to where the handler stood before the walk began, for a walk that starts over.
    virtual void restart() = 0;
};

// Walks `part` quickly, or with libxml2 when the quick scanner leaves it. No network, no DTD,
// no entity beyond the five that XML predefines. Malformed markup, a document type, a
// character reference to zero, an undeclared entity and a part in a wide encoding without a
// byte-order mark fail with k_office_damaged; a handler's error stops the walk and is returned.
Result<void> walk_xml(std::string_view part, XmlHandler& handler);

// The two walks on their own, to hold one against the other. The quick one gives nothing when
// it leaves the part to libxml2, and the handler then holds what it heard so far.
std::optional<Result<void>> walk_xml_quickly(std::string_view part, XmlHandler& handler);
Result<void> walk_xml_with_libxml2(std::string_view part, XmlHandler& handler);

}  // namespace brind::docs
