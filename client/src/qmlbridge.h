// What QML reaches of the data layer besides the stores: the `Ui` singleton of small helpers (number
// formats, the country list, flags, the help popover's placement) and the registration of the stores and
// page models in the module "Veyra.Data".
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace veyra::client {

class Ui : public QObject {
  Q_OBJECT
 public:
  static Ui& instance();

  Q_INVOKABLE QString formatBytes(double bytes) const;
  Q_INVOKABLE QString formatDuration(double seconds) const;
  // [{code, name, flag}] in list order.
  Q_INVOKABLE QVariant countries() const;
  Q_INVOKABLE QString countryNameByCode(const QString& code) const;
  Q_INVOKABLE QString exitCountryName(const QString& code) const;
  Q_INVOKABLE QString nodeWord(int n) const;
  // The flag's URL, "" when the code is empty or not a listed country (QML then draws the globe).
  Q_INVOKABLE QString flagSource(const QString& code) const;
  // The names of a core by its address, and the local core's title with its platform.
  Q_INVOKABLE QString coreName(const QString& address) const;
  Q_INVOKABLE QString coreIconName(const QString& address) const;
  Q_INVOKABLE QString localCoreTitle() const;
  // The content position that shows a focused item; see scrollToShow().
  Q_INVOKABLE double scrollToShow(double contentY, double viewHeight, double contentHeight, double itemTop,
                                  double itemBottom, double margin) const;
  // Puts the text on the clipboard.
  Q_INVOKABLE bool copyText(const QString& text) const;
  // {x, y, width, maxHeight, above}; see popoverGeometry().
  Q_INVOKABLE QVariant popoverGeometry(double iconX, double iconY, double iconW, double iconH, double windowW,
                                       double windowH) const;

 private:
  Ui() = default;
};

// Registers the stores, Ui and the page models under "Veyra.Data" 1.0. The stores and Ui stay owned by
// C++; the page models are created by QML, one per page or card.
void registerDataTypes();

}  // namespace veyra::client
