#include "model/records.h"

#include "util/uuid.h"

namespace telvaro::model {

void ForwardMapping::BeforeCreate() {
  if (ID.empty()) ID = util::NewUUID();
}

}  // namespace telvaro::model
