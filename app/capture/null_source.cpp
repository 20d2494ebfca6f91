/*
 * A capture source whose every Grab throws a runtime_error carrying the reason it was given.
 */
#include "app/capture/null_source.h"

#include <stdexcept>
#include <utility>

namespace pelvar::capture {

NullSource::NullSource(std::string reason) : reason_(std::move(reason)) {}

GrabbedFrame NullSource::Grab() { throw std::runtime_error(reason_); }

}  // namespace pelvar::capture
