// Typed access to a parsed JSON document: the base of the bus payload classes.
//
// Most operations come in pairs: a name as a wide string forwards to the form taking a
// raw NUL-terminated wide string. Member operations act on an object root only: getters
// treat another root as if the member were absent, setters first replace it by an empty
// object. Names and texts end at their first NUL; strings read out of the document too.
// Setting an existing member moves it to the end (a, b, c; set a → c, b, a).
//
// Parsers copied from one another share one document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Orvik {

class JSONParser {
public:
    JSONParser();  // a document whose root is null
    virtual ~JSONParser();

    // Strict JSON, any root; on failure the previous root stays. Null text: false.
    virtual bool parse(const std::u16string& text);
    virtual bool parse(const char16_t* text);
    // The stream from its position to its end as UTF-16LE (an FF FE mark skipped). The
    // stream stays the caller's. A null stream: false.
    virtual bool parseFile(FILE* stream);
    // Compact JSON text of the root ("null" for a null root).
    virtual std::u16string toString();
    // FF FE, then the compact text as UTF-16LE; neither flushed nor closed, errors not
    // reported.
    virtual void writeFile(FILE* stream);

    virtual bool getBool(const std::u16string& name, bool& out);
    virtual bool getBool(const char16_t* name, bool& out);
    virtual bool readString(const std::u16string& name, std::u16string& out);
    virtual bool readString(const char16_t* name, std::u16string& out);
    virtual bool getInt(const std::u16string& name, std::int32_t& out);
    virtual bool getInt(const char16_t* name, std::int32_t& out);
    virtual bool getInt64(const std::u16string& name, std::int64_t& out);
    virtual bool getInt64(const char16_t* name, std::int64_t& out);
    virtual bool getUInt(const std::u16string& name, std::uint32_t& out);
    virtual bool getUInt(const char16_t* name, std::uint32_t& out);
    virtual bool getUInt64(const std::u16string& name, std::uint64_t& out);
    virtual bool getUInt64(const char16_t* name, std::uint64_t& out);
    virtual bool getDouble(const std::u16string& name, double& out);
    virtual bool getDouble(const char16_t* name, double& out);
    // Elements appended in order (never cleared first); with an inner name each element
    // is an object whose member of that name is taken. The first element that does not
    // qualify ends the read with false.
    virtual bool getStringArray(const std::u16string& name, std::vector<std::u16string>& out,
                                const std::u16string& inner = {});
    virtual bool getStringArray(const char16_t* name, std::vector<std::u16string>& out, const char16_t* inner = nullptr);
    // One compact JSON text per object element.
    virtual bool getObjectArray(const std::u16string& name, std::vector<std::u16string>& out);
    virtual bool getObjectArray(const char16_t* name, std::vector<std::u16string>& out);
    virtual bool getIntArray(const std::u16string& name, std::vector<std::int32_t>& out,
                             const std::u16string& inner = {});
    virtual bool getIntArray(const char16_t* name, std::vector<std::int32_t>& out, const char16_t* inner = nullptr);
    // A string as it is, null as empty, anything else as its compact JSON text.
    virtual bool getValueAsString(const std::u16string& name, std::u16string& out);
    virtual bool getValueAsString(const char16_t* name, std::u16string& out);

    // Setters: a null name does nothing.
    virtual void setBool(const std::u16string& name, bool value);
    virtual void setBool(const char16_t* name, bool value);
    virtual void setString(const std::u16string& name, const std::u16string& value);
    virtual void setString(const std::u16string& name, const char16_t* value);
    virtual void setString(const char16_t* name, const std::u16string& value);
    virtual void setString(const char16_t* name, const char16_t* value);
    virtual void setInt(const std::u16string& name, std::int32_t value);
    virtual void setInt(const char16_t* name, std::int32_t value);
    virtual void setInt64(const std::u16string& name, std::int64_t value);
    virtual void setInt64(const char16_t* name, std::int64_t value);
    virtual void setUInt(const std::u16string& name, std::uint32_t value);
    virtual void setUInt(const char16_t* name, std::uint32_t value);
    virtual void setUInt64(const std::u16string& name, std::uint64_t value);
    virtual void setUInt64(const char16_t* name, std::uint64_t value);
    virtual void setDouble(const std::u16string& name, double value);
    virtual void setDouble(const char16_t* name, double value);
    virtual void setIntArray(const std::u16string& name, const std::vector<std::int32_t>& values);
    virtual void setIntArray(const char16_t* name, const std::vector<std::int32_t>& values);
    virtual void setStringArray(const std::u16string& name, const std::vector<std::u16string>& values);
    virtual void setStringArray(const char16_t* name, const std::vector<std::u16string>& values);
    virtual void setStringArray(const char16_t* name, const std::vector<const char16_t*>& values);  // nulls skipped
    // Appends the value, or {inner: value} when an inner name is given, to an array
    // member (an empty one added at the end when absent; a member of another type is
    // left alone).
    virtual void appendString(const std::u16string& name, const std::u16string& value, const std::u16string& inner);
    virtual void appendString(const char16_t* name, const char16_t* value, const char16_t* inner);
    // The value a JSON text gives; a text that does not parse changes nothing.
    virtual void setJson(const char16_t* name, const char16_t* json);
    virtual void appendJson(const char16_t* name, const char16_t* json);
    // Removes every member of an object root.
    virtual void clear();
    // True unless the root is an object with at least one member.
    virtual bool isEmpty();

    struct Document;

private:
    std::shared_ptr<Document> doc_;
};

}  // namespace Orvik
