/*
 * Negates requestTextInvalid, so true lets a handler go on.
 */
#include "RequestText.h"

#include "RequestGuard.h"

namespace RequestText {

bool carriable(struct soap* context) {
    return !requestTextInvalid(context);
}

} // namespace RequestText
