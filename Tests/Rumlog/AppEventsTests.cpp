// The event channel on the session bus, both sides in this process: what a
// call carries there and back, and how each failure of the channel reads.

#include "EventReplyDouble.hpp"
#include "Platform/AppEvents.hpp"
#include "Support/RumlogStandInProcess.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tolvan {
namespace {

using namespace appevents;
using namespace std::chrono_literals;

// A service answering on its own thread while the test sends.
class RunningService {
public:
    // Builds the service before the thread starts, so run() never sees a half-built service. The
    // handler is moved into the service and answers each call on that thread.
    RunningService(const std::string& name, Service::Handler handler)
        : service_(name, std::move(handler)), thread_([this](std::stop_token stop) { service_.run(stop); }) {}
    // Lets a test read the service's ownership while the thread goes on answering calls.
    Service& service() { return service_; }

private:
    // Declared before thread_, so it is built first and destroyed last. The jthread's destructor
    // requests stop and joins before the service it runs goes away.
    Service service_;
    std::jthread thread_;
};

// One service gets two sends. The first checks what reaches the handler and what a parameter reply
// brings back; the second checks a reply that carries only text.
TEST(AppEvents, CarriesEventsParametersAndRepliesBothWays) {
    const std::string name = testsupport::uniqueBusIdentifier("Channel");
    // The handler fills this with the last event it got, so the test can compare it after
    // sendEvent returns.
    struct Seen {
        FourCharCode eventClass = 0, eventID = 0;
        Parameters parameters;
    } seen;
    std::mutex seenMutex; // the service's thread writes what the test reads
    // The reply depends on the event ID: "Text" gets text alone, and any other ID gets a text
    // parameter and an integer parameter.
    RunningService running(name, [&](FourCharCode eventClass, FourCharCode eventID,
                                     const Parameters& parameters) {
        std::lock_guard guard(seenMutex);
        seen = {eventClass, eventID, parameters};
        Reply reply;
        if (eventID == fourCharCode("Text")) {
            reply.text = "the reply itself";
        } else {
            reply.parameters = {{fourCharCode("----"), std::string("direct")}, {fourCharCode("errn"), -1708}};
        }
        return reply;
    });
    // Being first to ask for the name makes this service its primary owner, which is the one
    // sendEvent reaches.
    EXPECT_EQ(running.service().ownership(), Service::Ownership::primary);

    // Texts that D-Bus cannot carry as they are arrive repaired.
    const Parameters sent = {{fourCharCode("----"), std::string("Caf\xC3\xA9 \xFF end")},
                             {fourCharCode("nul "), std::string("a\0b", 3)},
                             {fourCharCode("numb"), std::int32_t(-2147483647 - 1)}};
    // The invalid byte and the embedded NUL each come back as the same three-byte sequence the
    // expected value shows. The valid two-byte character and the lowest int32 pass unchanged; that
    // value is written -2147483647 - 1 because 2147483648 does not fit an int literal.
    const Reply reply = sendEvent(name, fourCharCode("RUMs"), fourCharCode("Adi2"), sent, 5s);
    // Locking after sendEvent returns orders this read after the handler's write for this call.
    std::unique_lock lock(seenMutex);
    // Compares against fixed numbers rather than calling fourCharCode again, so a change in how
    // four characters pack into 32 bits would show here.
    EXPECT_EQ(seen.eventClass, 0x52554D73u);
    EXPECT_EQ(seen.eventID, 0x41646932u);
    EXPECT_EQ(seen.parameters,
              (Parameters{{fourCharCode("----"), std::string("Caf\xC3\xA9 \xEF\xBF\xBD end")},
                          {fourCharCode("nul "), std::string("a\xEF\xBF\xBD"
                                                             "b")},
                          {fourCharCode("numb"), std::int32_t(-2147483647 - 1)}}));
    // An assertion, since the next line dereferences the pointer.
    ASSERT_NE(reply.textParameter(fourCharCode("----")), nullptr);
    EXPECT_EQ(*reply.textParameter(fourCharCode("----")), "direct");
    EXPECT_EQ(reply.integerParameter(fourCharCode("errn")), -1708);
    // An integer parameter is not offered as text: each typed accessor returns nothing for a key
    // that holds the other type.
    EXPECT_EQ(reply.textParameter(fourCharCode("errn")), nullptr);
    // A parameter reply leaves text empty; the second send checks the reverse.
    EXPECT_EQ(reply.text, std::nullopt);
    // Released before the next send because the handler takes the same mutex. Holding it would
    // block the handler until the 5 s timeout.
    lock.unlock();

    // An empty parameter map is a valid send; the handler still records it.
    const Reply textReply = sendEvent(name, fourCharCode("RUMs"), fourCharCode("Text"), {}, 5s);
    EXPECT_EQ(textReply.text, "the reply itself");
    EXPECT_TRUE(textReply.parameters.empty());
}

// The double replies with values of many types. Only text and int32 values reach parameters. Every
// other value is kept under its key with its type string and, where one fits, an integer.
TEST(AppEvents, ReplyValuesOfOtherTypesAreKeptApart) {
    // Key 1 comes twice: the first value counts.
    testsupport::EventReplyDouble double_(
        "{uint32 1: <uint32 5>, 2: <int64 -7>, 3: <uint64 18446744073709551615>, 4: <byte 0x03>, "
        "5: <int16 -2>, 6: <uint64 0>, 7: <2.5>, 8: <true>, 9: <'text'>, 10: <int32 4>, 1: <int32 9>}");
    const Reply reply = sendEvent(double_.identifier(), fourCharCode("RUMs"), fourCharCode("Adif"), {}, 5s);
    EXPECT_EQ(reply.parameters, (Parameters{{9, std::string("text")}, {10, std::int32_t(4)}}));
    // uint64 max gets no integer, and neither do the double and the bool; uint64 0 and the smaller
    // integer types keep theirs. Key 1 keeps uint32 5, and the later int32 9 is dropped.
    EXPECT_EQ(reply.otherParameters, (std::map<FourCharCode, OtherValue>{{1, {"u", 5}},
                                                                         {2, {"x", -7}},
                                                                         {3, {"t", std::nullopt}},
                                                                         {4, {"y", 3}},
                                                                         {5, {"n", -2}},
                                                                         {6, {"t", 0}},
                                                                         {7, {"d", std::nullopt}},
                                                                         {8, {"b", std::nullopt}}}));
    // Key 1 kept its uint32, so there is no int32 under it, even though the dropped duplicate was
    // an int32.
    EXPECT_EQ(reply.integerParameter(1), std::nullopt);
    EXPECT_EQ(reply.text, std::nullopt);
}

// The second service asks for a name the first already owns and waits in the bus's queue rather
// than failing.
TEST(AppEvents, SecondServiceForANameIsQueued) {
    const std::string name = testsupport::uniqueBusIdentifier("Queue");
    const auto handler = [](FourCharCode, FourCharCode, const Parameters&) { return Reply{}; };
    Service first(name, handler);
    Service second(name, handler);
    EXPECT_EQ(first.ownership(), Service::Ownership::primary);
    EXPECT_EQ(second.ownership(), Service::Ownership::queued);
}

// Catches only ChannelError, so any other exception escapes and fails the test. A send that does
// not throw fails through ADD_FAILURE.
void expectChannelError(const std::function<void()>& send, int code, const std::string& text) {
    try {
        send();
        ADD_FAILURE() << "no error; expected \"" << text << "\"";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST(AppEvents, ChannelFailuresCarryTheSystemsCodeAndText) {
    const std::string name = testsupport::uniqueBusIdentifier("Failures");
    // Every call fails with the thrown text. For "slow", the handler first sleeps longer than the
    // 200 ms timeout below, so that send gives up before any answer.
    RunningService running(name, [](FourCharCode, FourCharCode eventID, const Parameters&) -> Reply {
        if (eventID == fourCharCode("slow"))
            std::this_thread::sleep_for(2s);
        throw std::runtime_error("The logbook is busy.");
    });
    // Binds a target, an event and a timeout into one send, so each case reads as one line. A
    // four-character literal plus its terminator is why the array has five elements.
    const auto send = [](const std::string& target, const char(&event)[5],
                         std::chrono::duration<double> timeout) {
        return [target, id = fourCharCode(event), timeout] {
            sendEvent(target, fourCharCode("RUMs"), id, {}, timeout);
        };
    };
    // The handler's failure is a refused call.
    expectChannelError(send(name, "Adif", 5s), G_DBUS_ERROR_FAILED, "The logbook is busy.");
    // A 200 ms timeout against the handler's 2 s sleep yields the client's own timeout error, with
    // GIO's code and text, not the handler's message.
    expectChannelError(send(name, "slow", 200ms), G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    const std::string nobody = testsupport::uniqueBusIdentifier("Nobody");
    // Nobody is started to answer: the call is sent without auto-start.
    expectChannelError(send(nobody, "Adif", 5s), G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                       "Name \"" + nobody + "\" does not exist");
    // A string that fails the bus-name check is refused with an invalid-argument code, and the
    // message quotes it.
    expectChannelError(send("not a bus name", "Adif", 5s), G_IO_ERROR_INVALID_ARGUMENT,
                       "\"not a bus name\" is not a valid application identifier");
}

} // namespace
} // namespace tolvan
