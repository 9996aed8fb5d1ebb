#include "state/client_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "state/single_client_records.h"
#include "support/log_capture.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Body(std::string_view tag, int line, std::string_view text) {
  return testing::LogBody(tag, line, text);
}

// The number is the client's place within its own schedule, not within the registry: a third
// client that is the first of schedule 4 is logged as number 1. It is right-aligned to four
// characters, so 1 becomes three spaces and the digit, and the buffer takes at most seven
// characters before its terminator.
std::string Registered(int number, int schedule, const std::string& padded_ip,
                       const std::string& mac) {
  char count[8];
  std::snprintf(count, sizeof(count), "%4d", number);
  return Body("RegisterClient", 779,
              std::string("Client number ") + count + " of Schedule " + std::to_string(schedule) +
                  " register by IP: " + padded_ip + " [" + mac + "]");
}

// `count` is the schedule's total with this client already added, so the first give-up of a
// schedule expects 1.
std::string GivenUp(int schedule, const std::string& padded_ip, const std::string& reason,
                    int count) {
  return Body("MarkClientStatus", 708,
              ">> Schedule ID: " + std::to_string(schedule) + " New Give up Client " + padded_ip +
                  " by " + reason + ", Current Give Up " + std::to_string(count));
}

// `count` is the total after the client was taken off, so resuming the only given-up client
// expects 0.
std::string Resumed(int schedule, const std::string& padded_ip, int count) {
  return Body("MarkClientStatus", 734,
              ">> Schedule ID: " + std::to_string(schedule) + " Resume Client " + padded_ip +
                  ", Current Give Up " + std::to_string(count));
}

// A second strike logs this body in place of the give-up body, and the schedule's give-up count
// stays as it was.
std::string Blocked(const std::string& padded_ip) {
  return Body("addClientToBlackList", 568,
              "[Black List] Block client: " + padded_ip + " in 2 hours.");
}

// Must stay above `kNeverGiveUpLines`: objects at namespace scope are initialised in the order of
// their definitions, and that list copies this string while it is being built.
const std::string kRule(85, '=');
const std::vector<std::string> kNeverGiveUpLines = {
    Body("MarkClientStatus", 712, kRule),
    Body("MarkClientStatus", 713,
         "============================== Enter Never Give Up Mode ============================="),
    Body("MarkClientStatus", 714, kRule),
};

// The addresses of the tests and their dotted texts padded to 15.
constexpr Ipv4Endpoint kA{0x0A000001, 40001};
constexpr Ipv4Endpoint kB{0x0A000002, 40002};
constexpr Ipv4Endpoint kC{0x0A000003, 40003};
constexpr Ipv4Endpoint kD{0x0A000004, 40004};
// Eight characters and seven spaces make 15, the length of the longest dotted address, such as
// 255.255.255.255.
const std::string kIpA = "10.0.0.1       ";
const std::string kIpB = "10.0.0.2       ";
const std::string kIpC = "10.0.0.3       ";
// The bytes of the row for `kA` in the fixture, as upper-case hex pairs joined by dashes.
constexpr char kMacA[] = "0A-1B-2C-3D-4E-5F";

// Decides only which rows exist; the choice among them is left to `FindRow`. Tests get a MAC text
// by putting a row here before the client registers.
class FakeNeighbourTable final : public NeighbourTable {
 public:
  std::vector<NeighbourRow> rows;
  std::optional<NeighbourRow> Find(uint32_t address) const override {
    return FindRow(rows, address);
  }
};

// Keeps the list's order and any duplicates, which the order checks and the final uniqueness check
// depend on.
std::vector<uint32_t> Addresses(const std::vector<ClientNode>& nodes) {
  std::vector<uint32_t> addresses;
  for (const ClientNode& node : nodes)
    addresses.push_back(node.Address.address);
  return addresses;
}

class ClientRegistryTest : public ::testing::Test {
 protected:
  // Gives `kA` a valid row and `kB` an invalid one, while `kC` and `kD` have none. Of the four,
  // only `kA` is therefore expected with a MAC text; the others register with an empty one.
  ClientRegistryTest() {
    neighbours_.rows = {{kA.address, true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
                        {kB.address, false, {1, 2, 3, 4, 5, 6}}};
  }

  // `resend_count` decides whether the give-up is also a strike: with the retry limit of 8, a
  // count of 8 is one and 7 is not.
  void GiveUp(int32_t schedule, const Ipv4Endpoint& address, int32_t resend_count,
              const char* reason = "wes.f01") {
    registry_.MarkClientStatus(schedule, kClientGiveUp, resend_count, reason, address);
  }
  // The zero and the empty reason are fillers, as a resume body shows neither a resend count nor a
  // reason.
  void Resume(int32_t schedule, const Ipv4Endpoint& address) {
    registry_.MarkClientStatus(schedule, kClientResume, 0, "", address);
  }

  // The order of these members matters. The log comes first because the tables take its clock and
  // the black list and registry its logger; the registry comes last because it is built from all
  // the others. Tests may change `settings_` after construction, and the registry acts on the new
  // values.
  testing::LogCapture log_;
  Tables tables_{log_.clock()};
  Settings settings_ = Settings::BuiltIn();  // ReSendingRetry 8
  BlackList black_list_{log_.logger()};
  FakeNeighbourTable neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
};

// The address alone names a client. The second call brings `kA` under schedule 5 and port 1, yet
// the node keeps schedule 3 and port 40001, and schedule 5 still counts no client.
TEST_F(ClientRegistryTest, RegistersEachAddressOnceInRegistrationOrder) {
  registry_.RegisterClient(3, kA);
  registry_.RegisterClient(5, {kA.address, 1});  // the same address, another schedule and port
  registry_.RegisterClient(3, kB);               // its only neighbour row is invalid
  registry_.RegisterClient(3, kA);

  const std::vector<ClientNode> nodes = registry_.Nodes();
  ASSERT_EQ(nodes.size(), 2U);
  EXPECT_EQ(nodes[0].Address, kA);
  EXPECT_EQ(nodes[0].ScheduleIndex, 3);
  EXPECT_EQ(nodes[0].MacText, kMacA);
  EXPECT_EQ(nodes[0].GiveUp, 0);
  EXPECT_EQ(nodes[0].StrikeCount, 0);
  EXPECT_EQ(nodes[1].Address, kB);
  EXPECT_EQ(nodes[1].MacText, "");
  EXPECT_EQ(tables_.schedules[3].ClientCount, 2);
  EXPECT_EQ(tables_.schedules[5].ClientCount, 0);
  // Four calls leave two lines, so a repeated registration is silent.
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(Registered(1, 3, kIpA, kMacA), Registered(2, 3, kIpB, "")));

  EXPECT_EQ(registry_.FindRegisteredSchedule(kA.address), 3);
  EXPECT_EQ(registry_.FindRegisteredSchedule(kC.address), -1);
}

TEST_F(ClientRegistryTest, GivesUpAndResumesOnTheSchedulePassedIn) {
  registry_.RegisterClient(2, kA);
  registry_.RegisterClient(2, kB);
  registry_.RegisterClient(4, kC);
  Resume(2, kA);  // not given up: nothing changes
  GiveUp(2, kA, 0, "MSR.img");
  GiveUp(2, kA, 3);  // already given up
  GiveUp(2, kD, 0);  // not registered
  GiveUp(6, kC, 0);  // counted on schedule 6, not on its own schedule 4
  EXPECT_EQ(tables_.schedules[2].GiveUpCount, 1);
  EXPECT_EQ(tables_.schedules[4].GiveUpCount, 0);
  EXPECT_EQ(tables_.schedules[6].GiveUpCount, 1);
  EXPECT_EQ(registry_.CountGivenUp(2), 1);
  EXPECT_EQ(registry_.CountGivenUp(4), 1);  // counted by the node's own schedule
  EXPECT_EQ(registry_.CountGivenUp(6), 0);
  EXPECT_EQ(registry_.CountGivenUp(9), 0);
  EXPECT_EQ(tables_.counters.clients_given_up, 2U) << "each client given up once";

  Resume(2, kA);
  Resume(2, kA);
  EXPECT_EQ(tables_.schedules[2].GiveUpCount, 0);
  EXPECT_EQ(registry_.CountGivenUp(2), 0);
  EXPECT_EQ(tables_.counters.clients_given_up, 2U) << "the total only grows";
  EXPECT_THAT(log_.Bodies(), ElementsAre(Registered(1, 2, kIpA, kMacA), Registered(2, 2, kIpB, ""),
                                         Registered(1, 4, kIpC, ""), GivenUp(2, kIpA, "MSR.img", 1),
                                         GivenUp(6, kIpC, "wes.f01", 1), Resumed(2, kIpA, 0)));
  EXPECT_FALSE(black_list_.IsBlackListed(kA.address));
}

// Tries the values just outside either end of the table, -1 and `kScheduleCount`, on each call
// that takes a schedule index.
TEST_F(ClientRegistryTest, IgnoresScheduleIndicesOutsideTheTable) {
  registry_.RegisterClient(1, kA);
  for (const int32_t schedule : {-1, kScheduleCount}) {
    registry_.RegisterClient(schedule, kB);
    // 100 is above the retry limit, so a call that got past the index check would show up as a
    // give-up line or a black-list entry.
    GiveUp(schedule, kA, 100);
    GiveUp(schedule, kA, 100);
    Resume(schedule, kA);
    registry_.RemoveScheduleClients(schedule);
    EXPECT_EQ(registry_.CountGivenUp(schedule), 0);
  }
  EXPECT_THAT(Addresses(registry_.Nodes()), ElementsAre(kA.address));
  EXPECT_EQ(registry_.CountGivenUp(1), 0);
  EXPECT_FALSE(black_list_.IsBlackListed(kA.address));
  // The one line is the registration of `kA`; all the calls with a bad index are silent.
  EXPECT_EQ(log_.Bodies().size(), 1U);
}

// A strike is a new give-up on a file resent at least `ReSendingRetry` times, here 8 and then 13.
// Resuming clears the give-up but not the strike, so the second one reaches the black list.
TEST_F(ClientRegistryTest, SecondGiveUpOnAMuchResentFileBlackListsOnce) {
  registry_.RegisterClient(1, kA);
  GiveUp(1, kA, settings_.ReSendingRetry);  // strike 1: counted
  Resume(1, kA);
  GiveUp(1, kA, settings_.ReSendingRetry + 5);  // strike 2: black-listed, not counted
  EXPECT_TRUE(black_list_.IsBlackListed(kA.address));
  // On the second strike the node is marked as given up, but the schedule's counter is left alone,
  // so the two tallies differ here: 0 against 1.
  EXPECT_EQ(tables_.schedules[1].GiveUpCount, 0);
  EXPECT_EQ(registry_.CountGivenUp(1), 1);
  GiveUp(1, kA, 0);  // listed already
  EXPECT_EQ(black_list_.Entries().size(), 1U);
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(Registered(1, 1, kIpA, kMacA), GivenUp(1, kIpA, "wes.f01", 1),
                          Resumed(1, kIpA, 0), Blocked(kIpA)));
}

// A count of 7 is one below the limit. Five rounds show that such give-ups do not add up to
// strikes, and that the total returns from 1 to 0 each time.
TEST_F(ClientRegistryTest, GiveUpsOnFilesResentFewerTimesNeverBlackList) {
  registry_.RegisterClient(1, kA);
  std::vector<std::string> expected = {Registered(1, 1, kIpA, kMacA)};
  for (int round = 0; round < 5; ++round) {
    GiveUp(1, kA, settings_.ReSendingRetry - 1);
    Resume(1, kA);
    expected.push_back(GivenUp(1, kIpA, "wes.f01", 1));
    expected.push_back(Resumed(1, kIpA, 0));
  }
  EXPECT_FALSE(black_list_.IsBlackListed(kA.address));
  EXPECT_EQ(log_.Bodies(), expected);
}

// With the trigger at 2, the first give-up leaves the mode off and the second turns it on, when
// three clients are registered. After `kD` joins, the next new give-up brings `ClientMaxCount` to
// 4 and logs the three banner lines again; the repeated give-up of `kB` in between does nothing.
TEST_F(ClientRegistryTest, EntersNeverGiveUpAtTheTriggerAndRepeatsItOnEachNewGiveUp) {
  settings_.NotOneLessTriggerClient = 2;
  for (const Ipv4Endpoint& client : {kA, kB, kC})
    registry_.RegisterClient(7, client);
  GiveUp(7, kA, 0);
  EXPECT_EQ(tables_.schedules[7].NeverGiveUp, 0);
  GiveUp(7, kB, 0);
  EXPECT_EQ(tables_.schedules[7].NeverGiveUp, 1);
  EXPECT_EQ(tables_.schedules[7].ClientMaxCount, 3);
  GiveUp(7, kB, 0);  // not a new give-up
  registry_.RegisterClient(7, kD);
  GiveUp(7, kC, 0);
  EXPECT_EQ(tables_.schedules[7].ClientMaxCount, 4);

  std::vector<std::string> bodies = log_.Bodies();
  // Only the first three registrations are cut off. That of `kD` falls between the two banners and
  // stays, to check its place in the order.
  bodies.erase(bodies.begin(), bodies.begin() + 3);  // the registrations
  std::vector<std::string> want = {GivenUp(7, kIpA, "wes.f01", 1), GivenUp(7, kIpB, "wes.f01", 2)};
  want.insert(want.end(), kNeverGiveUpLines.begin(), kNeverGiveUpLines.end());
  want.push_back(Registered(4, 7, "10.0.0.4       ", ""));
  want.push_back(GivenUp(7, kIpC, "wes.f01", 3));
  want.insert(want.end(), kNeverGiveUpLines.begin(), kNeverGiveUpLines.end());
  EXPECT_EQ(bodies, want);
}

// The list starts as `kA`, `kB`, `kC`, and removing schedule 1 takes both its ends. Later clients
// must be appended after `kB`, the new tail, or they would be lost or out of order.
TEST_F(ClientRegistryTest, RemovingTheTailsScheduleKeepsTheOrderOfLaterRegistrations) {
  registry_.RegisterClient(1, kA);
  registry_.RegisterClient(2, kB);
  registry_.RegisterClient(1, kC);  // the tail
  registry_.RemoveScheduleClients(1);
  EXPECT_THAT(Addresses(registry_.Nodes()), ElementsAre(kB.address));
  EXPECT_EQ(registry_.FindRegisteredSchedule(kA.address), -1);

  registry_.RegisterClient(3, kD);
  registry_.RegisterClient(3, kA);  // registered again once its schedule has closed
  EXPECT_THAT(Addresses(registry_.Nodes()), ElementsAre(kB.address, kD.address, kA.address));
  // Takes the head this time. Schedule 9 has no clients, so its removal changes nothing.
  registry_.RemoveScheduleClients(2);
  registry_.RemoveScheduleClients(9);
  EXPECT_THAT(Addresses(registry_.Nodes()), ElementsAre(kD.address, kA.address));
  EXPECT_EQ(registry_.FindRegisteredSchedule(kA.address), 3);

  registry_.Clear();
  EXPECT_THAT(registry_.Nodes(), IsEmpty());
}

TEST_F(ClientRegistryTest, AddTaskClientAddsOnceAndResumesTheClient) {
  Task& task = tables_.tasks[5];
  const uint64_t generation =
      tables_.lifecycle.Create(5, TaskDraft{}, 2, tables_.schedules[2].Generation.load());
  registry_.RegisterClient(2, kA);
  GiveUp(2, kA, 0);

  EXPECT_EQ(registry_.AddTaskClient(5, generation, kA), 1);
  EXPECT_EQ(registry_.AddTaskClient(5, generation, {kA.address, 1}), 0);
  EXPECT_EQ(registry_.AddTaskClient(5, generation, kC), 1);  // not registered: nothing to resume
  EXPECT_EQ(registry_.AddTaskClient(kTaskCount, generation, kB), ClientRegistry::kTaskGone);
  EXPECT_EQ(registry_.AddTaskClient(-1, generation, kB), ClientRegistry::kTaskGone);

  EXPECT_EQ(task.ClientCount, 2);
  {
    MutexLock guard(task.lock);
    ASSERT_EQ(task.ClientList.size(), 2U);
    EXPECT_EQ(task.ClientList[0].Address, kA);
    EXPECT_EQ(task.ClientList[0].MacText, kMacA);
    EXPECT_EQ(task.ClientList[0].ScheduleIndex, 0);
    EXPECT_EQ(task.ClientList[1].Address, kC);
  }
  EXPECT_EQ(tables_.schedules[2].GiveUpCount, 0);
  EXPECT_EQ(registry_.CountGivenUp(2), 0);
  EXPECT_THAT(log_.Bodies(), ElementsAre(Registered(1, 2, kIpA, kMacA),
                                         GivenUp(2, kIpA, "wes.f01", 1), Resumed(2, kIpA, 0)));
}

// One thread works as the request dispatcher does, another as the task manager and a task
// thread do; run under ThreadSanitizer this shows every list access is locked.
TEST_F(ClientRegistryTest, DispatcherAndManagerWorkOnTheListsAtOnce) {
  constexpr int kOperations = 2000;
  SingleClientRecords records;
  tables_.tasks[0].ScheduleIndex = 1;
  std::jthread dispatcher([&] {
    for (int i = 0; i < kOperations; ++i) {
      const Ipv4Endpoint client{0x0A010000 + static_cast<uint32_t>(i % 50), 40000};
      registry_.RegisterClient(i % 3, client);
      for (int strike = 0; strike < 2; ++strike) {
        registry_.MarkClientStatus(i % 3, kClientGiveUp, settings_.ReSendingRetry, "wes.f01",
                                   client);
      }
      registry_.FindRegisteredSchedule(client.address);
      registry_.CountGivenUp(i % 3);
      registry_.AddTaskClient(0, tables_.tasks[0].Generation.load(), client);
      black_list_.IsBlackListed(client.address);
      records.CheckSingleClient("firmware/T1/MSR.img", client);
    }
  });
  std::jthread manager([&] {
    for (int i = 0; i < kOperations; ++i) {
      black_list_.Age();
      records.Age();
      registry_.RemoveScheduleClients(i % 3);
      registry_.CountGivenUp(i % 3);
      if (i % 100 == 0)
        tables_.lifecycle.ResetTask(0);
    }
  });
  dispatcher.join();
  manager.join();
  // Each list still holds every address at most once.
  std::vector<uint32_t> registered = Addresses(registry_.Nodes());
  std::vector<uint32_t> listed;
  for (const BlackListEntry& entry : black_list_.Entries())
    listed.push_back(entry.Address.address);
  for (std::vector<uint32_t>* addresses : {&registered, &listed}) {
    std::sort(addresses->begin(), addresses->end());
    EXPECT_EQ(std::adjacent_find(addresses->begin(), addresses->end()), addresses->end());
  }
}

}  // namespace
}  // namespace velmoran
