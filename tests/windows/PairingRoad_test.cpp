// The whole pairing as users do it: real managers on this machine's loopback, found through an
// in-process DNS-SD registry, each with its pairing window. One picks the other on the map,
// both windows show the same code, both users press "Codes match", and both end paired; a
// share of one then reaches the other's panel. A refused code, refused typed addresses and a
// pairing by typed address and port follow. Every state is written to <build>/screens.
#include "brimvale/panels/ClassicPanel.h"
#include "brimvale/platform/UrlOpener.h"
#include "brimvale/shell/QtMainQueue.h"
#include "brimvale/windows/PairingWindow.h"
#include "tests/e2e/RoadSetup.h"
#include "tests/shell/Appearance.h"
#include "tests/shell/Screens.h"
#include "tests/support/LoopbackPorts.h"

#include <QAbstractButton>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

using Kind = PairingCoordinator::State::Kind;

constexpr int waitMs = 60000;

// A name without a dot (so a typed address may name it) that this machine resolves to its
// loopback only; the typed address of a test may lead nowhere else. Names of ::1 count only
// where this machine has it. None when there is none.
std::optional<std::string> loopbackName() {
  const bool ipv6 = hasIPv6Loopback();
  std::vector<std::string> names;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0)
    names.emplace_back(host);
  names.insert(names.end(), {"ip6-localhost", "ip6-loopback"});
  for (const auto &name : names) {
    if (name.empty() || name.find('.') != std::string::npos || name == "localhost" ||
        !PairByAddress::submission(name))
      continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
      continue;
    bool any = false, onlyLoopback = true;
    for (const addrinfo *each = list; each; each = each->ai_next) {
      any = true;
      if (each->ai_family == AF_INET) {
        const auto *address = reinterpret_cast<const sockaddr_in *>(each->ai_addr);
        onlyLoopback = onlyLoopback && (ntohl(address->sin_addr.s_addr) >> 24) == 127;
      } else if (each->ai_family == AF_INET6) {
        const auto *address = reinterpret_cast<const sockaddr_in6 *>(each->ai_addr);
        onlyLoopback = onlyLoopback && ipv6 && IN6_IS_ADDR_LOOPBACK(&address->sin6_addr);
      } else {
        onlyLoopback = false;
      }
    }
    ::freeaddrinfo(list);
    if (any && onlyLoopback)
      return name;
  }
  return std::nullopt;
}

class PairingRoad : public ::testing::Test {
protected:
  void TearDown() override {
    windows_.clear();
    for (auto &manager : managers_)
      manager->shutdown();
    QCoreApplication::processEvents();
    managers_.clear();
  }

  std::shared_ptr<ServiceManager> makeManager(const std::string &name) {
    auto manager = ServiceManager::create(roadSetup(queue_, registry_, name));
    managers_.push_back(manager);
    return manager;
  }

  PairingWindow &openWindow(const std::shared_ptr<ServiceManager> &manager) {
    auto window = std::make_unique<PairingWindow>(*manager, manager->pairingCoordinator(),
                                                  /*reduceMotion=*/true);
    window->show();
    windows_.push_back(std::move(window));
    return *windows_.back();
  }

  template <typename Condition> static bool waitFor(Condition condition) {
    return QTest::qWaitFor(condition, waitMs);
  }

  static Kind kind(const std::shared_ptr<ServiceManager> &manager) {
    return manager->pairingCoordinator()->state().kind;
  }

  // Builds the window from what is published now, then writes it in both appearances.
  static void shoot(PairingWindow &window, const QString &name) {
    for (const auto appearance : {Theme::Appearance::light, Theme::Appearance::dark}) {
      ScopedAppearance scoped(appearance);
      window.refresh();
      window.adjustSize();
      const QImage image = saveScreen(window, "pairing-" + name, appearance);
      EXPECT_EQ(image.width(), PairingWindow::windowWidth);
      EXPECT_GE(image.height(), PairingWindow::mapHeight + 1 + PairingWindow::stateMinimumHeight);
      EXPECT_GT(drawnPixels(image, Theme::background.in(appearance)), 2000);
    }
  }

  template <typename T = QWidget> static T *visible(QWidget &root, const QString &name) {
    for (T *each : root.findChildren<T *>(name))
      if (each->isVisibleTo(&root))
        return each;
    return nullptr;
  }

  static QString titleOf(PairingWindow &window) {
    window.refresh();
    auto *title = visible<QLabel>(window, "stateTitle");
    return title ? title->text() : QString();
  }

  static QString codeShown(PairingWindow &window) {
    window.refresh();
    auto *tiles = visible(window, "codeTiles");
    return tiles ? tiles->accessibleName() : QString();
  }

  static QAbstractButton *candidateNode(PairingWindow &window, const std::string &name) {
    for (auto *node : window.map()->findChildren<QAbstractButton *>("candidateNode"))
      if (node->accessibleName() == QString::fromStdString("Pair with " + name))
        return node;
    return nullptr;
  }

  static bool listsAsPaired(const std::shared_ptr<ServiceManager> &manager,
                            const std::shared_ptr<ServiceManager> &other) {
    for (const auto &peer : manager->pairedPeers.get())
      if (peer.deviceID == other->myDeviceID())
        return true;
    return false;
  }

  std::shared_ptr<QtMainQueue> queue_ = std::make_shared<QtMainQueue>();
  std::shared_ptr<DnsSdRegistry> registry_ = DnsSdRegistry::create();
  std::vector<std::shared_ptr<ServiceManager>> managers_;
  std::vector<std::unique_ptr<PairingWindow>> windows_;
};

TEST_F(PairingRoad, TwoMacsPairThroughTheirWindowsThenRefuseACodeAndPairByTypedAddress) {
  auto a = makeManager("Machine A");
  auto b = makeManager("Machine B");

  // A's window alone: nobody to pick yet; the "This Mac" line names the listener's port.
  auto &windowA = openWindow(a);
  ASSERT_TRUE(waitFor([&] { return a->pairingCoordinator()->port().has_value(); }));
  EXPECT_EQ(kind(a), Kind::searching);
  EXPECT_EQ(titleOf(windowA), "Open this window on the other Mac");
  auto *line = visible<QLabel>(windowA, "thisMacLine");
  const auto expectedLine = PairByAddress::thisMacLine(LocalAddresses::thisMacAddresses(),
                                                       a->pairingCoordinator()->port());
  if (expectedLine) {
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), *expectedLine);
    EXPECT_TRUE(line->text().endsWith(":" + QString::number(*a->pairingCoordinator()->port())));
  }
  shoot(windowA, "searching");

  // B's window finds A; A is drawn dashed, and B picks it.
  auto &windowB = openWindow(b);
  ASSERT_TRUE(waitFor([&] {
    windowB.refresh();
    return candidateNode(windowB, "Machine A") != nullptr;
  }));
  EXPECT_EQ(titleOf(windowB), "Choose the Mac to pair with");
  shoot(windowB, "choose");
  QTest::mouseClick(candidateNode(windowB, "Machine A"), Qt::LeftButton);
  EXPECT_EQ(b->pairingCoordinator()->state(), PairingCoordinator::State::connecting("Machine A"));
  windowB.refresh();
  ASSERT_TRUE(visible<QLabel>(windowB, "stateSentence"));
  EXPECT_EQ(visible<QLabel>(windowB, "stateSentence")->text(), "Connecting to Machine A\u2026");
  EXPECT_TRUE(visible(windowB, "spinner"));
  shoot(windowB, "connecting");

  // Both show one code, the one their coordinators computed.
  ASSERT_TRUE(waitFor([&] { return kind(a) == Kind::compare && kind(b) == Kind::compare; }));
  const auto code = a->pairingCoordinator()->state().code;
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(b->pairingCoordinator()->state().code, code);
  EXPECT_EQ(codeShown(windowA), PairingWindow::codeAccessibleName(code));
  EXPECT_EQ(codeShown(windowB), codeShown(windowA));
  EXPECT_EQ(titleOf(windowA), "Does Machine B show this code?");
  EXPECT_EQ(titleOf(windowB), "Does Machine A show this code?");
  EXPECT_EQ(visible(windowA, "codeTiles")->width(), 6 * 38 + 5 * 8 + 10);
  shoot(windowA, "compare");

  // A's user presses "Codes match" and waits; B's user presses Return.
  QTest::mouseClick(visible<QPushButton>(windowA, "confirmButton"), Qt::LeftButton);
  EXPECT_EQ(kind(a), Kind::waitingForPeer);
  EXPECT_EQ(titleOf(windowA), "Waiting for Machine B to confirm");
  EXPECT_EQ(codeShown(windowA), PairingWindow::codeAccessibleName(code));
  shoot(windowA, "waiting");
  windowB.refresh();
  QTest::keyClick(&windowB, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return kind(a) == Kind::success && kind(b) == Kind::success; }));
  EXPECT_EQ(titleOf(windowA), "Paired with Machine B");
  EXPECT_EQ(titleOf(windowB), "Paired with Machine A");
  EXPECT_TRUE(visible(windowB, "successMark"));
  ASSERT_TRUE(waitFor([&] { return listsAsPaired(a, b) && listsAsPaired(b, a); }));
  // The new pair is on the map in its place, no longer a candidate.
  ASSERT_TRUE(waitFor([&] {
    windowB.refresh();
    const auto &nodes = windowB.map()->nodes();
    return nodes.size() == 1 && nodes[0].id == a->myDeviceID() &&
           nodes[0].kind.which == MapNode::Kind::Case::paired;
  }));
  shoot(windowB, "success");

  // "Done" closes A's window, which stops A's pairing; success stays.
  QTest::keyClick(&windowA, Qt::Key_Return);
  EXPECT_FALSE(windowA.isVisible());
  EXPECT_FALSE(a->pairingCoordinator()->port());
  EXPECT_EQ(kind(a), Kind::success);

  // A shares a port, and it reaches B's panel.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  EXPECT_EQ(a->addShare("Echo", server.serverPort(), ExposedService::ServiceCategory::tool),
            std::nullopt);
  FakeUrlOpener opener;
  PanelContext context;
  context.manager = b.get();
  context.opener = &opener;
  context.explanationAvailable = [] { return false; };
  context.openWindow = [](const QString &) {};
  context.reduceMotion = true;
  ClassicPanel panel(context, {}, 1400);
  panel.show();
  ASSERT_TRUE(waitFor([&] {
    for (auto *label : panel.findChildren<QLabel *>())
      if (label->isVisibleTo(&panel) && label->text() == "Echo")
        return true;
    return false;
  })) << "A's share did not reach B's panel";
  EXPECT_TRUE(b->onlinePeerIDs->contains(a->myDeviceID()));

  // A third Mac: B pairs again and picks it, and C's user refuses the code.
  auto c = makeManager("Machine C");
  auto &windowC = openWindow(c);
  QTest::mouseClick(visible<QPushButton>(windowB, "againButton"), Qt::LeftButton);
  EXPECT_EQ(kind(b), Kind::searching);
  ASSERT_TRUE(waitFor([&] {
    windowB.refresh();
    return candidateNode(windowB, "Machine C") != nullptr;
  }));
  ASSERT_EQ(windowB.map()->nodes().size(), 2u);
  EXPECT_EQ(windowB.map()->nodes()[1].colorIndex, 1) << "after the one paired Mac";
  QTest::mouseClick(candidateNode(windowB, "Machine C"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return kind(b) == Kind::compare && kind(c) == Kind::compare; }));
  windowC.refresh();
  QTest::keyClick(&windowC, Qt::Key_Escape);
  EXPECT_EQ(kind(c), Kind::searching);
  ASSERT_TRUE(waitFor([&] { return kind(b) == Kind::failed; }));
  EXPECT_EQ(titleOf(windowB), "Pairing didn't finish");
  EXPECT_EQ(visible<QLabel>(windowB, "stateSentence")->text(), "The other Mac cancelled pairing.");
  shoot(windowB, "failed");
  EXPECT_FALSE(listsAsPaired(b, c));
  EXPECT_FALSE(listsAsPaired(c, b));

  // B starts again; C's user types addresses: three refused, then B's with its port.
  QTest::keyClick(&windowB, Qt::Key_Return);
  EXPECT_EQ(kind(b), Kind::searching);
  ASSERT_TRUE(waitFor([&] { return b->pairingCoordinator()->port().has_value(); }));
  const auto portB = *b->pairingCoordinator()->port();
  windowC.refresh();
  QTest::mouseClick(visible<QPushButton>(windowC, "addressLink"), Qt::LeftButton);
  auto *field = visible<QLineEdit>(windowC, "addressField");
  ASSERT_TRUE(field);
  auto *below = visible<QLabel>(windowC, "addressBelow");
  for (const auto &[typed, sentence] : {std::pair("8.8.8.8", PairByAddress::notLocalText),
                                        std::pair("localhost", PairByAddress::notLocalText),
                                        std::pair("1.2.3.4:0", PairByAddress::unreadableText)}) {
    field->setText(typed);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(below->text(), sentence) << typed;
    EXPECT_EQ(kind(c), Kind::searching) << typed;
  }
  shoot(windowC, "address-refused");
  // The engine takes no loopback address typed by hand; a plain name of this machine's
  // loopback reaches B all the same.
  const auto name = loopbackName();
  if (!name) {
    windowC.close();
    GTEST_SKIP() << "no name here resolves to the loopback only; pairing by name left out";
  }
  const std::string shownName = *name + ":" + std::to_string(portB);
  field->setText(QString::fromStdString(shownName));
  QCoreApplication::processEvents(); // lays the form out
  QTest::mouseClick(visible<QPushButton>(windowC, "addressPair"), Qt::LeftButton);
  EXPECT_EQ(c->pairingCoordinator()->state(), PairingCoordinator::State::connecting(shownName));
  ASSERT_TRUE(waitFor([&] { return kind(b) == Kind::compare && kind(c) == Kind::compare; }));
  EXPECT_EQ(codeShown(windowB), codeShown(windowC));
  windowB.refresh();
  QTest::keyClick(&windowB, Qt::Key_Return);
  QTest::mouseClick(visible<QPushButton>(windowC, "confirmButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return kind(b) == Kind::success && kind(c) == Kind::success; }));
  ASSERT_TRUE(waitFor([&] { return listsAsPaired(b, c) && listsAsPaired(c, b); }));
  EXPECT_TRUE(listsAsPaired(b, a));
  // The form kept what was typed, for when the window searches again.
  EXPECT_EQ(windowC.addressPart()->address(), QString::fromStdString(shownName));

  // Closing a window in the middle of nothing leaves its coordinator stopped.
  windowC.close();
  EXPECT_FALSE(c->pairingCoordinator()->port());
}

} // namespace
} // namespace corvane::testing
