// The builder of JSON objects for bus payloads: one document whose root is an object,
// members addressed by name, written as compact JSON text and read back from it.
//
//     Orvik::JSONFormatter body;
//     body.setString(u"name", name);
//     body.setBool(u"volatile", false);
//     auto text = body.toString();   // {"name":"...","volatile":false}
//
// Member order is part of the format: setting an existing member moves it to the end
// and the former last member into its place (a, b, c; set a → c, b, a). Names are
// compared unit by unit over their whole length; a caller's name ends at its first NUL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Orvik {

class JSONFormatter {
public:
    JSONFormatter();
    JSONFormatter(const JSONFormatter& other);  // a deep copy in a document of its own
    JSONFormatter& operator=(const JSONFormatter& other);
    virtual ~JSONFormatter();

    // Replaces the content by the parsed text (up to its first NUL); true only when it
    // parsed and its root is an object. Otherwise the previous content stays.
    virtual bool parse(const std::u16string& text);
    // Compact JSON text of the root.
    virtual std::u16string toString();

    // Getters: false, and a scalar output untouched, when the member is absent or of
    // another type. Numbers qualify for the widths their value fits; a number written
    // with a fraction or exponent (or set as a double) only for getDouble.
    virtual bool getString(const std::u16string& name, std::u16string& out);
    virtual bool getBool(const std::u16string& name, bool& out);
    virtual bool getInt(const std::u16string& name, std::int32_t& out);
    virtual bool getUInt(const std::u16string& name, std::uint32_t& out);
    virtual bool getInt64(const std::u16string& name, std::int64_t& out);
    virtual bool getUInt64(const std::u16string& name, std::uint64_t& out);
    virtual bool getDouble(const std::u16string& name, double& out);
    // Absent: true, `out` unchanged. Not an array: false. Elements are appended in order
    // (never cleared first) until one of another type ends the read with false.
    virtual bool getStringArray(const std::u16string& name, std::vector<std::u16string>& out);
    // The object member copied into `out`'s own document.
    virtual bool getObject(const std::u16string& name, JSONFormatter& out);
    virtual bool getObjectArray(const std::u16string& name, std::vector<JSONFormatter>& out);

    // Setters: replace-or-add (setMember).
    virtual void setString(const std::u16string& name, const std::u16string& value);  // embedded NULs kept
    virtual void setBool(const std::u16string& name, bool value);
    virtual void setInt(const std::u16string& name, std::int32_t value);
    virtual void setUInt(const std::u16string& name, std::uint32_t value);
    virtual void setInt64(const std::u16string& name, std::int64_t value);
    virtual void setUInt64(const std::u16string& name, std::uint64_t value);
    virtual void setDouble(const std::u16string& name, double value);
    virtual void setStringArray(const std::u16string& name, const std::vector<std::u16string>& values);
    // Appends to an array member, adding an empty one at the end when absent. A member of
    // another type is left alone (the value is not appended).
    virtual void appendString(const std::u16string& name, const std::u16string& value);
    virtual void setObject(const std::u16string& name, const JSONFormatter& value);
    virtual void setObjectArray(const std::u16string& name, const std::vector<JSONFormatter>& values);
    virtual void appendObject(const std::u16string& name, const JSONFormatter& value);

    struct Value;  // a prepared JSON value (the library's document type)
    // The common replace-or-add step of every setter; `value` is taken over.
    virtual void setMember(const std::u16string& name, Value& value);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Orvik
