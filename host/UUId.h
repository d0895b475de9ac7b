// A UUID value in its text form. Immutable values; safe to share read-only
// between threads.
#pragma once

#include "HostExport.h"

#include <string>

class VELMORA_HOST_API UUId {
public:
    /// A fresh random (version 4) UUID from the operating system's random source.
    UUId();
    /// Takes the text as given; check it with checkValid first.
    explicit UUId(const std::string& text);
    UUId(const UUId& other);
    UUId& operator=(const UUId& other);
    virtual ~UUId();

    /// True for the 36-character 8-4-4-4-12 hexadecimal form, in either case.
    static bool checkValid(const std::string& text);
    /// The nil UUID, all zero.
    static UUId nil();

    /// The text form; lower case for generated values.
    const std::string& getValue() const;

    bool operator==(const UUId& other) const { return value == other.value; }
    bool operator!=(const UUId& other) const { return value != other.value; }

private:
    std::string value;
};
