// The command client pointed at a FakeCore, for the tests of the stores and the page models.
#pragma once

#include <memory>

#include "adaptor.h"
#include "fakecore.h"

namespace veyra::client::test {

inline std::shared_ptr<Adaptor> adaptorFor(const FakeCore& core) {
  return Adaptor::create(QStringLiteral("127.0.0.1"), AdaptorPorts{core.port(), 1});
}

}  // namespace veyra::client::test
