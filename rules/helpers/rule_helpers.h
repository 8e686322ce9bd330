// Small stateless helpers the rules call while they evaluate an event: paths, day
// numbers, the obfuscation score, the code-signing vendor check, the trusted key list,
// context flags, text comparisons, fixed-point text and hexadecimal decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "reputation/engine/rules/rules_boundary.h"
#include "rules/common/verdict.h"

namespace rvn_content {

// Environment variables expanded (at most 260 units with the terminator), then a-z
// upper-cased, nothing else; empty when the expansion fails or does not fit.
std::u16string ExpandPathUpper(std::u16string path);

// Whole days since 1970 (UTC) by the helpers' clock; 0 past the year 3000.
std::int64_t GetCurrentDayNumber();

// Sum over the eleven characters % & ' + , 1 ; ^ ` { } of count / length * 100, in
// single precision, in ascending character order.
float ComputeObfuscationScore(const std::map<char16_t, float>& counts, std::uint64_t length);

// The object's effective certificate: issuer and subject groups equal and non-zero, or a
// subject of the maker. Throws std::runtime_error "Invalid type conversion" for a value
// of another type.
bool IsMicrosoftCodeSigningSigner(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                  Rvn::IRvnBaseObject* object);

// Whether the text occurs, exactly, in the trusted key list; false for an empty text or
// when the list is absent.
bool FindTrustedKeySha1(std::u16string text);

// Every bit of the mask set in the context's attribute flags (mask 0: true).
bool HasAllFlags(std::uint32_t mask, const Rvn::RuleEventContext* ctx);

// Code unit by code unit, no folding; an empty prefix is a prefix of everything.
bool WStringStartsWith(std::u16string_view text, std::u16string_view prefix);

// The item (a wide-text attribute the caller read) equals `expected` exactly. Without a
// value logs "WString value %s doesn't match expected value %s" and answers false. Another
// type throws "Invalid type conversion". The item keeps its payload until it goes.
bool MatchWStringItem(Rvn::IRvnRulesEngineHost* host, const RuleItem& item, std::u16string_view expected);

// Fixed notation, six decimals ("0.500000", "-2.000000").
std::string DoubleToFixedText(double value);

// Pairs of hexadecimal digits into bytes: half the length, or 0xFFFFFFFF for an odd
// length, too small a buffer or a character that is no digit (bytes before it stay).
std::uint32_t HexTextToBytes(const char* text, std::uint32_t length, std::uint8_t* buffer, std::uint32_t capacity);

}  // namespace rvn_content
