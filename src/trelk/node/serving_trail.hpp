// Where a message being served went inside its element: the getters it walked and the
// member it reached, and the element it failed in. What the node's log of a refusal that
// nobody is answered names. One trail a message, on the thread that serves it; a message
// served while another waits (a borrowed socket) has its own. The serving code reaches it
// through the channel (MessageChannel::servingTrail).
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace trelk {

class ServingTrail {
public:
    // The thread's trail from now until this one ends.
    ServingTrail();
    ~ServingTrail();
    ServingTrail(const ServingTrail&) = delete;
    ServingTrail& operator=(const ServingTrail&) = delete;

    // The thread's trail, as this module keeps it; null outside one.
    static ServingTrail* current();

    // A getter walked or a member reached (names of the reflection tables, which outlive
    // every message).
    void step(const char* name);
    // What the message does where it arrived: "set", "call" ...
    void command(const char* what);
    // The element the message failed in, its name and type: the first one told is kept.
    void failedIn(const std::string& element, const std::string& type);

    // `set of getPoissonGen.getPoissonRatesHz of element "oskel1" (oskel1::Oskel1Model)`,
    // empty when the message failed in no element.
    std::string text() const;

private:
    ServingTrail* previous_;
    std::array<const char*, 8> steps_{};
    std::size_t count_ = 0;
    const char* command_ = "message";
    bool failed_ = false;
    std::string element_;
    std::string type_;
};

}  // namespace trelk
