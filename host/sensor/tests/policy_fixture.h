// A sensor policy in the service's vocabulary, for the tests.
#pragma once

namespace sensor_fixture {

// ProductGuid of the only PointProduct element below and the key the tests pass to
// PolicyStore::rules_for. The same text stands in the document, so the two must be edited
// together; the tests compare parsed GUID values.
inline constexpr char kProduct[] = "E179F170-519B-469d-AF72-BF56E2B1EED7";
// PolicyGuid of the single PyxPolicy, used by the store tests to enable groups and to remove the
// policy. The refusal tests also search the document for this attribute as literal text, so a new
// value has to be changed there as well.
inline constexpr char kPolicy[] = "478174C4-37EA-4BC8-A415-87B157DCC4CC";
// The rule with two target subrules, which act as alternatives. A section matches on access 0x10
// unless cache attribute 54 has a bit of 0x07 or attribute 50 has bit 0x08. A process matches on
// access 0x01 unless aggregate 1 or 2 applies to it.
inline constexpr char kSectionRule[] = "32A0AB25-E7CB-4156-93EA-6E3026DD6E16";
// Matches a process target with access 0x01 whose file name is one of two mail clients. The two
// OBJECT_NAME includes are alternatives, so Thunderbird matches without also being Outlook, while
// the access mask must hold in addition to a name.
inline constexpr char kMailStartRule[] = "E30127C7-5EF2-466D-91E7-381F4181F846";
// The one rule whose properties are child elements instead of attributes, which makes the parser
// read both forms. It is also the only rule with a file target, the only one that reports, and the
// only one in CONSUMER_KOL_EMAILSCAN, so enabling the other group must leave files unwanted.
inline constexpr char kMailWriteRule[] = "3DEEE814-A581-4BCD-94F3-6F04763F8548";
// Has no initiator subrule, so the initiating process does not restrict it. The tests index its
// match data by position: entry 0 is the access mask, entry 1 the CSRSS.EXE exclusion and the last
// entry the one built from %HalvoInstallDir%. Adding or reordering entries breaks those checks.
inline constexpr char kTerminateRule[] = "8C1AD72E-5EA6-46BE-8115-59EC5B611DB9";

// A raw string, so the quotes and backslashes in the XML stand for themselves; the text must not
// contain the closing delimiter. The XML declaration has to be the very first characters, which is
// why nothing, not even a line break, precedes it. All four rules start with IsEnabled false,
// three in CONSUMER_KOL_SENSOR and one in CONSUMER_KOL_EMAILSCAN, and the store test counts on
// exactly that split. Several refusal tests edit fragments of this text by exact match, so
// changing its spelling or spacing can make them fail.
inline constexpr char kServicePolicy[] = R"XML(<?xml version="1.0" encoding="utf-8"?>
<!-- the service's sensor policy, shortened -->
<PointProductList xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="pyx.xsd">
  <Variables>
    <RegVal Name="HalvoInstallDir" RegKeyPath="HKLM\Software\Tarvex\Orbelt\InstallSettings" RegValue="Install Dir"/>
  </Variables>
  <PointProduct ProductGuid="E179F170-519B-469d-AF72-BF56E2B1EED7" Name="KOL">
    <PyxPolicy PolicyGuid="478174C4-37EA-4BC8-A415-87B157DCC4CC" IsSticky="true">
      <Description>Monitor Files</Description>
      <PyxAggregateMatch Id="1" Description="transacted" ObjectType="PYX_OBJECT_PROCESS">
        <PyxMatchData MatchType="PYX_MATCH_IS_TRANSACTED" MatchOp="PYX_OP_INCLUDE"><TYPE_INT8>1</TYPE_INT8></PyxMatchData>
      </PyxAggregateMatch>
      <PyxAggregateMatch Id="2" Description="trusted" ObjectType="PYX_OBJECT_PROCESS">
        <PyxMatchData MatchType="PYX_MATCH_CACHE_ATTRIBUTE" MatchOp="PYX_OP_INCLUDE" MatchKey="54"><TYPE_KEY_VALUE_BITMASK>0x07</TYPE_KEY_VALUE_BITMASK></PyxMatchData>
        <PyxMatchData MatchType="PYX_MATCH_CACHE_ATTRIBUTE" MatchOp="PYX_OP_INCLUDE" MatchKey="2"><TYPE_KEY_VALUE_BITMASK>0x03</TYPE_KEY_VALUE_BITMASK></PyxMatchData>
      </PyxAggregateMatch>
      <PyxRule RuleGuid="32A0AB25-E7CB-4156-93EA-6E3026DD6E16" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="CONSUMER_KOL_SENSOR">
        <Description>section executes and process starts</Description>
        <PyxSubRule Role="PYX_ROLE_INITIATOR">
          <PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
            <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**</TYPE_STRING></PyxMatchData>
            <PyxMatchData MatchType="PYX_MATCH_DWT_PRIVILEGES" MatchOp="PYX_OP_EXCLUDE" RequiredBits="0xFFFFFFF0"><TYPE_BITMASK>0x8</TYPE_BITMASK></PyxMatchData>
          </PyxMatchObject>
        </PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET">
          <PyxMatchObject ObjectType="PYX_OBJECT_SECTION">
            <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x10</TYPE_BITMASK></PyxMatchData>
            <PyxMatchData MatchType="PYX_MATCH_CACHE_ATTRIBUTE" MatchOp="PYX_OP_EXCLUDE" MatchKey="54"><TYPE_KEY_VALUE_BITMASK>0x07</TYPE_KEY_VALUE_BITMASK></PyxMatchData>
            <PyxMatchData MatchType="PYX_MATCH_CACHE_ATTRIBUTE" MatchOp="PYX_OP_EXCLUDE" MatchKey="50"><TYPE_KEY_VALUE_BITMASK>0x08</TYPE_KEY_VALUE_BITMASK></PyxMatchData>
          </PyxMatchObject>
        </PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET">
          <PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
            <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x01</TYPE_BITMASK></PyxMatchData>
            <AggregateMatchRef AggMatchType="2048" MatchOp="PYX_OP_EXCLUDE" RefId="1"/>
            <AggregateMatchRef AggMatchType="2048" MatchOp="PYX_OP_EXCLUDE" RefId="2"/>
          </PyxMatchObject>
        </PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="E30127C7-5EF2-466D-91E7-381F4181F846" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="CONSUMER_KOL_SENSOR">
        <PyxSubRule Role="PYX_ROLE_INITIATOR"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x01</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>OUTLOOK.EXE</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>THUNDERBIRD.EXE</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule>
        <RuleGuid>3DEEE814-A581-4BCD-94F3-6F04763F8548</RuleGuid>
        <ReactionType>PYX_REACTION_ALLOW</ReactionType>
        <ReportEvent>true</ReportEvent>
        <IsEnabled>false</IsEnabled>
        <GroupTag>CONSUMER_KOL_EMAILSCAN</GroupTag>
        <PyxSubRule Role="PYX_ROLE_INITIATOR"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>OUTLOOK.EXE</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>HXTSR.EXE</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x8000000000008000</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_CREATE_DISPOSITION" MatchOp="PYX_OP_INCLUDE"><TYPE_INT32>2</TYPE_INT32></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_CREATE_DISPOSITION" MatchOp="PYX_OP_INCLUDE"><TYPE_INT32>3</TYPE_INT32></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_EXCLUDE"><TYPE_STRING>\\.\**</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="8C1AD72E-5EA6-46BE-8115-59EC5B611DB9" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="CONSUMER_KOL_SENSOR">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x00000800</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_EXCLUDE"><TYPE_STRING>%systemroot%\SYSTEM32\CSRSS.EXE</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_EXCLUDE"><TYPE_STRING>SYSTEM*</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_EXCLUDE"><TYPE_STRING>%HalvoInstallDir%\VyrAVSvc.exe</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
    </PyxPolicy>
  </PointProduct>
</PointProductList>
)XML";

}  // namespace sensor_fixture
