#include "OperationFaults.h"

#include "soapH.h"

namespace OperationFaults {

const char* const kInvalidRequest = "Invalid request";
const char* const kInvalidSessionToken = "Invalid SessionToken";
const char* const kOutOfMemory = "Out of memory";

int sender(struct soap* context, const char* text) {
    return soap_sender_fault(context, text, nullptr);
}

int outOfMemory(struct soap* context) {
    return soap_receiver_fault(context, kOutOfMemory, nullptr);
}

} // namespace OperationFaults
