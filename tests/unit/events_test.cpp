// The backend's events: each typed value's wire form, byte for byte, and the way back.

#include "events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pontoon {
namespace {

// Checks the conversion between typed backend events and the generic Event in both directions. One
// table pairs typed values with their exact serialized text: one test compares that text, the
// other sends the value through to_event and from_event and compares it again. A second table
// holds Events that from_event must refuse by returning an empty result. Both tables feed
// parameterized suites, so a new row becomes a new test named after its name member.
struct WireCase {
  const char* name;
  BackendEvent event;
  std::string wire;  // {"data":…,"event":…} as the event stream sends it
};

// dump() without an indent gives compact text, so a test compares the exact bytes, including
// member order and number format.
std::string wire_of(const Event& event) {
  return Json{{"data", event.data}, {"event", event.kind}}.dump();
}

// The upload size is 2^64-1, the largest unsigned 64-bit value: passing it through a signed
// integer or a double would change the digits.
const WireCase kWireCases[] = {
    {"ClientConnected", ClientConnected{"c1", "Phone", "10.0.0.2"},
     R"({"data":{"action":"client_connected","client_id":"c1","device":"Phone","ip":"10.0.0.2"},)"
     R"("event":"client"})"},
    {"ClientApproved", ClientApproved{"c1", "Phone", "s1"},
     R"({"data":{"action":"client_approved","client_id":"c1","device":"Phone","session_id":"s1"},)"
     R"("event":"client"})"},
    {"ClientRejected", ClientRejected{"c1"},
     R"({"data":{"action":"client_rejected","client_id":"c1"},"event":"client"})"},
    {"ClientDisconnected", ClientDisconnected{"s1"},
     R"({"data":{"action":"client_disconnected","session_id":"s1"},"event":"client"})"},
    {"SharingStopped", SharingStopped{},
     R"({"data":{"action":"sharing_stopped"},"event":"client"})"},
    {"UploadCompleted", UploadCompleted{"a.txt", 18446744073709551615u, "Phone"},
     R"({"data":{"action":"upload_completed","filename":"a.txt","from_device":"Phone",)"
     R"("size":18446744073709551615},"event":"file"})"},
    {"DownloadCompleted", DownloadCompleted{"b.bin", 0, "Tablet"},
     R"({"data":{"action":"download_completed","filename":"b.bin","size":0,)"
     R"("to_device":"Tablet"},"event":"file"})"},
};

class EventWireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(EventWireForm, IsTheDocumentedJson) {
  EXPECT_EQ(wire_of(to_event(GetParam().event)), GetParam().wire);
}

TEST_P(EventWireForm, ReadsBackAsTheSameEvent) {
  const auto back = from_event(to_event(GetParam().event));
  ASSERT_TRUE(back);
  EXPECT_EQ(wire_of(to_event(*back)), GetParam().wire);
  // Equal text alone would not show that the same alternative of the variant came back, so the
  // index is compared as well.
  EXPECT_EQ(back->index(), GetParam().event.index());
}

INSTANTIATE_TEST_SUITE_P(Events, EventWireForm, ::testing::ValuesIn(kWireCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct ForeignCase {
  const char* name;
  Event event;
};

// The rows start from a nearly valid event. ActionOfTheOtherKind, for example, has a known action
// with its member, but under kind "file" instead of "client".
const ForeignCase kForeignCases[] = {
    {"UnknownKind", {"other", {{"action", "sharing_stopped"}}}},
    {"UnknownAction", {"client", {{"action", "client_waved"}}}},
    {"ActionOfTheOtherKind", {"file", {{"action", "client_rejected"}, {"client_id", "c1"}}}},
    {"MissingMember", {"client", {{"action", "client_approved"}, {"client_id", "c1"}}}},
    {"MemberOfAnotherType", {"client", {{"action", "client_rejected"}, {"client_id", 7}}}},
    {"NegativeSize",
     {"file",
      {{"action", "upload_completed"}, {"filename", "a"}, {"from_device", "b"}, {"size", -1}}}},
    {"DataNotAnObject", {"client", Json::array()}},
    {"NoAction", {"client", {{"client_id", "c1"}}}},
};

class ForeignEvent : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignEvent, IsNoBackendEvent) {
  EXPECT_FALSE(from_event(GetParam().event));
}

INSTANTIATE_TEST_SUITE_P(Events, ForeignEvent, ::testing::ValuesIn(kForeignCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace pontoon
