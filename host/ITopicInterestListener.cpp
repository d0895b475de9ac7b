/*
 * Defines the destructor out of line, anchoring the type information here.
 */
#include "ITopicInterestListener.h"

ITopicInterestListener::~ITopicInterestListener() {}
