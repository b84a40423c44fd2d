// A build without libcurl: every origin fails, and says why.
#include "origin/origin.hpp"

#include "platform/input_file.hpp"

// Keeps the fixed text as a member because reason() hands out a reference, which must stay valid
// as long as the object does.
struct OriginObject::State {
    std::string reason = "this build reads no origin (configured without ZIPCGI_CURL)";
};

OriginObject::OriginObject(std::string, const OriginSettings&) : state_(std::make_unique<State>()) {}
OriginObject::~OriginObject() = default;
// False sends the caller to failure(), which answers NotBuilt from construction on, so no state
// has to be set here.
bool OriginObject::Open() { return false; }
bool OriginObject::Prefetch(std::uint64_t, std::uint64_t) { return false; }
void OriginObject::Expect(std::uint64_t, std::uint64_t) {}
// Zero bytes is what a reader gets once a request has failed, so callers need no special case.
std::size_t OriginObject::ReadAt(std::uint64_t, std::span<char>) { return 0; }
std::uint64_t OriginObject::size() const { return 0; }
FileIdentity OriginObject::Identity() const { return {}; }
std::optional<FileIdentity> OriginObject::KeptIdentity() const { return std::nullopt; }
OriginFailure OriginObject::failure() const { return OriginFailure::NotBuilt; }
const std::string& OriginObject::reason() const { return state_->reason; }
bool OriginObject::AnswerAgain() const { return false; }
void OriginObject::Opened() {}
void OriginObject::Remember() const {}
void OriginObject::Forget() const {}
bool OriginObject::described() const { return false; }

namespace origin_events {
// Fills `why` on its one path and starts nothing; the functions below therefore keep answering as
// before a start: no descriptor (-1), no timer (-1).
bool Start(const Settings&, std::string& why) {
    why = "this build reads no origin (configured without ZIPCGI_CURL)";
    return false;
}
bool Started() { return false; }
std::uint16_t Port() { return 0; }
bool SameOrigin(const std::string&) { return false; }
int Descriptor() { return -1; }
void OnSockets() {}
void OnTimer() {}
long MillisecondsToTimer() { return -1; }
void SetWaiter(Waiter) {}
}  // namespace origin_events
