#pragma once

#include <string>

namespace platform::kube {

// An error of the Kubernetes client. For an answer of the API server: its HTTP
// status and the Status object's `reason` and `message`; the message is the text
// users read (e.g. `secrets "a-db" not found`). For a failure before any answer
// (transport, configuration): status 0 and the cause's text.
struct Error {
    int status = 0;
    std::string reason;
    std::string message;

    const std::string& text() const { return message; }
    bool is_not_found() const { return status == 404; }
    bool is_conflict() const { return status == 409; }
    // The resourceVersion a watch started from is too old: list again.
    bool is_gone() const { return status == 410; }
};

}  // namespace platform::kube
