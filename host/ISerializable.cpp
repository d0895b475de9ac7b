/*
 * Defines the destructor out of line, anchoring the type information here.
 */
#include "ISerializable.h"

ISerializable::~ISerializable() {}
