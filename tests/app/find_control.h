#pragma once

// Finding a window's control by its object name, as a user finds it by its
// label.

#include <QObject>
#include <QString>
#include <stdexcept>
#include <string>

namespace pelvar::test {

// The child of `parent` of type T named `name`, at any depth. Throws
// std::runtime_error (a failed test) when there is none.
template <class T>
T& Find(const QObject& parent, const char* name) {
  T* found = parent.findChild<T*>(QString::fromLatin1(name));
  if (found == nullptr) throw std::runtime_error(std::string("no control named ") + name);
  return *found;
}

}  // namespace pelvar::test
