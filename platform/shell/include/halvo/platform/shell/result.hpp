#pragma once
// The value of a shell operation or its error text: the runtime's value-or-error type, under
// the names the shell's callers use. Error texts are meant for people: they are passed on
// unchanged into the messages that callers build around them.
#include "halvo/rt/result.hpp"

namespace halvo::platform::shell {

using rt::Error;
template <class T>
using Result = rt::Result<T>;
using Status = rt::Status;

}  // namespace halvo::platform::shell
