// Callbacks of a connection kept as one table that every connection of an owner may share: an
// idle connection then carries a pointer to them instead of the callbacks themselves. Changing one
// callback of a connection that shares a table gives it a private copy first.
#pragma once
#include <memory>

template <typename TTable>
class TEventTable {
 public:
  const TTable* Get() const { return FTable.get(); }
  void Share(std::shared_ptr<const TTable> Table) {
    FTable = std::move(Table);
    FPrivate = false;
  }
  // The connection's own table, copied from the shared one (or made) on first use.
  TTable& Own() {
    if (!FPrivate) {
      auto own = FTable ? std::make_shared<TTable>(*FTable) : std::make_shared<TTable>();
      FTable = own;
      FPrivate = true;
      return *own;
    }
    // Made above as a mutable object; only the shared ones are const.
    return const_cast<TTable&>(*FTable);
  }

 private:
  std::shared_ptr<const TTable> FTable;
  bool FPrivate = false;
};
