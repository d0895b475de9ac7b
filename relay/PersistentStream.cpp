/*
 * Creates or adjusts one JetStream stream for a domain and reports its size and sequence range.
 * The constructor fixes the name, subjects and replica count; ensure builds the wanted
 * configuration from them and compares it with what the engine describes, then creates, updates or
 * leaves the stream. Both calls go through the caller's context and turn a failure into text
 * through engineError.
 */
#include "PersistentStream.h"

#include <nats/nats.h>

namespace {

const int64_t kNanosPerMs = 1000 * 1000;

std::string engineError(natsStatus status, jsErrCode code) {
    std::string text = natsStatus_GetText(status);
    if (code != 0) {
        text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    }
    // The client keeps its last error per thread, so this must run on the thread whose call
    // failed, before another client call replaces the text.
    const char* detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

} // namespace

PersistentStream::PersistentStream(const PersistentSettings& s, const std::string& domain, size_t servers)
    : settings(s),
      streamName(persistentStreamName(domain)),
      streamSubjects(persistentStreamSubjects(domain)),
      replicas(s.replicasFor(servers)) {}

bool PersistentStream::ensure(jsCtx* js, std::string& error) const {
    const char* subjectList[] = {streamSubjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = streamName.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.Discard = js_DiscardOld;
    config.Replicas = replicas;
    // JetStream takes durations in nanoseconds: 3600000 ms becomes 3600000000000.
    config.MaxAge = settings.maxAgeMs * kNanosPerMs;
    config.MaxBytes = settings.maxBytes;
    config.Duplicates = settings.duplicateWindowMs * kNanosPerMs;

    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, streamName.c_str(), nullptr, &code);
    // Just this status leads to creation; a time-out or another error says nothing about whether
    // the stream exists.
    if (status == NATS_NOT_FOUND) {
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&info, js, &config, nullptr, &code);
        // Safe before the status check, as info is still null when the call failed and destroying
        // null does nothing.
        jsStreamInfo_Destroy(info);
        if (status != NATS_OK) {
            error = "the engine did not create stream " + streamName + ": " + engineError(status, code);
            return false;
        }
        return true;
    }
    if (status != NATS_OK) {
        error = "the engine did not describe stream " + streamName + ": " + engineError(status, code);
        return false;
    }
    // found points into info, so the comparisons must be finished before info is destroyed.
    const jsStreamConfig* found = info->Config;
    const bool sameSubjects = found->SubjectsLen == 1 && streamSubjects == found->Subjects[0];
    const bool sameBounds = found->MaxAge == config.MaxAge && found->MaxBytes == config.MaxBytes &&
                            found->Duplicates == config.Duplicates && found->Replicas == config.Replicas;
    jsStreamInfo_Destroy(info);
    if (!sameSubjects) {
        error = "stream " + streamName + " exists with subjects other than " + streamSubjects;
        return false;
    }
    // Skips the update when nothing compared differs, so repeated calls leave a matching stream
    // untouched. Storage, retention and discard policy are not compared.
    if (sameBounds) {
        return true;
    }
    code = static_cast<jsErrCode>(0);
    info = nullptr;
    status = js_UpdateStream(&info, js, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK) {
        error = "the engine did not update stream " + streamName + ": " + engineError(status, code);
        return false;
    }
    return true;
}

bool PersistentStream::state(jsCtx* js, State& out, std::string& error) const {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetStreamInfo(&info, js, streamName.c_str(), nullptr, &code);
    if (status != NATS_OK) {
        error = engineError(status, code);
        return false;
    }
    // The values are copied out because info owns them; on failure out keeps what the caller had
    // in it.
    out.messages = info->State.Msgs;
    out.bytes = info->State.Bytes;
    out.firstSequence = info->State.FirstSeq;
    out.lastSequence = info->State.LastSeq;
    out.replicas = static_cast<int>(info->Config->Replicas);
    jsStreamInfo_Destroy(info);
    return true;
}
