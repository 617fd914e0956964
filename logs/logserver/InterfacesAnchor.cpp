// Gives the interface libraries an object of their own beside the generated ones.
namespace keeper {
void InterfacesAnchor() {}
} // namespace keeper
