#include "OperationFaults.h"

#include "soapH.h"

namespace OperationFaults {

const char* const InvalidRequest = "Invalid request";
const char* const InvalidSessionToken = "Invalid SessionToken";
const char* const OutOfMemory = "Out of memory";

int sender(struct soap* context, const char* text) {
    return soap_sender_fault(context, text, nullptr);
}

int outOfMemory(struct soap* context) {
    return soap_receiver_fault(context, OutOfMemory, nullptr);
}

} // namespace OperationFaults
