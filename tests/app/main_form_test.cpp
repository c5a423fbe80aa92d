// The main window against a real database file in a fresh folder and real
// HTTP and HTTPS servers on 127.0.0.1. A "run of the program" is a main
// window over the program's database object; a restart destroys the window
// and closes the database, as the end of the process would, and starts a new
// window.

#include "app/main_form.h"

#include "app/tables/tables.h"
#include "engine/query/cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bulk_send_form.h"
#include "app/controls.h"
#include "app/folder_select_form.h"
#include "app/program.h"
#include "app/record_list_form.h"
#include "app/secret_store.h"
#include "app/system_settings.h"
#include "app/system_setup_form.h"
#include "tests/app/dialog_answerer.h"
#include "tests/app/older_tables.h"
#include "tests/app/window_driver.h"
#include "tests/net/fcm_test_service.h"
#include "tests/net/test_server.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

const std::string kServerKey = "AIzaSyTEST-key-for-the-local-gcm-server";  // 39 characters
const std::string kVendorPassword = "vendor-pw-1";                         // 11 characters
const std::string kWrongPassword = "wrong-pw-99";                          // the vendor service refuses it
const std::string kGcmReply = R"({"multicast_id":5,"success":1,"failure":0,"results":[{"message_id":"0:1"}]})";

// The texts of every box and memo, the window's visibility and the actions' states.
QStringList windowState(const TMainForm& form) {
  QStringList state{form.gcm_token->text(),
                    form.msg->text(),
                    form.id->text(),
                    form.title->text(),
                    form.content->toPlainText(),
                    form.imgurl->text(),
                    form.mobile->text(),
                    form.Memo1->toPlainText(),
                    form.Memo2->toPlainText(),
                    form.isVisible() ? "visible" : "hidden"};
  for (const QAction* action : form.actions()) state << (action->isEnabled() ? "enabled" : "disabled");
  return state;
}

struct StoredMessage {
  oid_t oid;
  std::string gcm_token, msg, id, title, content, imgurl, mobile;
};

std::vector<StoredMessage> storedMessages() {
  std::vector<StoredMessage> messages;
  dbCursor<MsgRecord> cursor;
  if (cursor.select() > 0) {
    do {
      messages.push_back({cursor.currentId(), cursor->gcm_token, cursor->msg, cursor->id, cursor->title,
                          cursor->content, cursor->imgurl, cursor->mobile});
    } while (cursor.next());
  }
  theDatabase().commit();
  return messages;
}

std::string toBase64(const std::string& text) { return QByteArray::fromStdString(text).toBase64().toStdString(); }

std::string messageIdOf(const std::string& json) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"message_id\":\"([0-9]+)\""))) return "";
  return match[1];
}

class MainFormTest : public testing::Test {
 protected:
  void SetUp() override {
    writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
    gcmServer = std::make_unique<TestServer>(dir.file("cert.pem"), dir.file("key.pem"));
    gcmServer->on("POST", "/gcm/send", [this](const httplib::Request&, httplib::Response& response) {
      if (gcmFails) {
        response.status = 500;
        return;
      }
      response.set_content(kGcmReply, "application/json");
    });
    gcmServer->start();
    gcmUrl = gcmServer->url("/gcm/send");

    auto refused = [](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Authorization") != "Basic " + toBase64("ardonapi:" + kWrongPassword)) return false;
      response.status = 401;
      return true;
    };
    vendorServer.on("GET", "/", [this, refused](const httplib::Request& request, httplib::Response& response) {
      if (refused(request, response)) return;
      if (vendorFails) {
        response.status = 500;
        return;
      }
      response.set_content(accountReply, "text/html");
    });
    vendorServer.on("POST", "/", [this, refused](const httplib::Request& request, httplib::Response& response) {
      if (!refused(request, response)) response.set_content(tokenReply, "text/html");
    });
    vendorServer.start();

    photoServer.on("POST", "/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("uploaded", "text/html");
    });
    photoServer.start();
  }

  void TearDown() override {
    stop();
    codePage::setCharset("");
    // A copy of the program ends without closing the database; the name is this test's alone.
    removeSharedObjects(name);
  }

  TMainFormSetup setup() const {
    TMainFormSetup s;
    s.databaseName = name;
    s.vendor = VendorConfig{vendorServer.url("/"), kVendorPassword, photoServer.url("/")};
    s.gcm = GcmConfig{gcmUrl, kServerKey, dir.file("cert.pem"), 5000, 5000};
    if (fcm) s.fcm = FcmConfig{"", fcm->baseUrl(), fcmTrusted ? fcm->caFile() : "", 5000, fcmReadTimeoutMs, retry};
    s.secretStore = [this] { return secretFileStore(secretFile()); };
    s.clock = [this] {
      if (onClock) onClock();
      return std::time_t(1773000000);
    };
    return s;
  }

  // A window of a new run, not shown yet.
  void construct() { form = std::make_unique<TMainForm>(nullptr, setup()); }

  // The first showing of the window opens the database right after it.
  void finishShowing() { QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall); }

  void start() {
    construct();
    form->show();
    finishShowing();
  }

  void stop() {
    form.reset();
    if (theDatabase().isOpen()) theDatabase().close();
  }

  void restart() {
    stop();
    start();
  }

  void send() { QTest::mouseClick(form->XiButton4, Qt::LeftButton); }

  // The store of the saved secrets, a file of the test.
  std::string secretFile() const { return dir.file("config/torvik/secrets.json"); }
  std::unique_ptr<SecretStore> secrets() const { return secretFileStore(secretFile()); }

  TempDir dir;
  const std::string name = uniqueName("Torvik");
  DialogAnswerer answerer;
  std::unique_ptr<TestServer> gcmServer;
  std::string gcmUrl;
  TestServer vendorServer;
  TestServer photoServer;
  std::string accountReply = "OK";
  std::string tokenReply = R"({"id":"token-0"})";
  bool vendorFails = false;
  bool gcmFails = false;
  std::unique_ptr<FcmTestService> fcm;  // made by the tests of the v1 delivery
  bool fcmTrusted = true;
  long fcmReadTimeoutMs = 5000;
  // Waits of a few milliseconds, so that tests of the v1 delivery need not wait.
  RetryLimits retry{5, std::chrono::milliseconds(1), std::chrono::milliseconds(20)};
  std::function<void()> onClock;        // runs at each reading of the clock
  std::unique_ptr<TMainForm> form;
};

TEST_F(MainFormTest, FirstStartCreatesTheDatabaseAndKeepsTheDesignTexts) {
  construct();
  form->show();
  QStringList designed = windowState(*form);
  finishShowing();
  struct stat file;
  EXPECT_EQ(stat((name + ".rvd").c_str(), &file), 0);
  EXPECT_TRUE(theDatabase().isOpen());
  EXPECT_TRUE(theDatabase().allowColumnRemoval);
  EXPECT_EQ(theDatabase().getUserCount(), 1);
  EXPECT_FALSE(form->dbUnavailable);
  EXPECT_TRUE(answerer.messages.isEmpty());
  EXPECT_TRUE(storedMessages().empty());
  EXPECT_EQ(windowState(*form), designed);

  EXPECT_EQ(form->id->text(), "1");
  EXPECT_EQ(form->title->text(), "This is the title");
  EXPECT_EQ(form->gcm_token->text(), "");
  EXPECT_EQ(form->mobile->text(), "");
  EXPECT_EQ(form->msg->text(), "");
  EXPECT_TRUE(form->imgurl->text().startsWith("http://")) << form->imgurl->text().toStdString();
  EXPECT_EQ(form->password->text().size(), 4);
  EXPECT_EQ(form->password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->Memo1->toPlainText(), "This will put the json to be send");
  EXPECT_EQ(form->Memo2->toPlainText(), "This will put the google return message");
  QStringList lines = form->content->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "This message can support HTML.  ");
  EXPECT_TRUE(lines[1].startsWith("You can click<a href=\"")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith("\"> this link</a> ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "to install the app.");
}

TEST_F(MainFormTest, LayoutCaptionsAndShortcuts) {
  start();
  EXPECT_EQ(form->windowTitle(), "Ardon SMS");
  EXPECT_EQ(form->size(), QSize(1008, 730));
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
  EXPECT_EQ(form->font().pixelSize(), 16);
  EXPECT_TRUE(form->font().bold());
  EXPECT_EQ(form->exitButton->font().pixelSize(), 24);
  EXPECT_TRUE(form->exitButton->font().bold());

  struct Control {
    QWidget* widget;
    QRect geometry;
    bool visible;
  };
  const Control controls[] = {
      {form->exitButton, {752, 626, 201, 80}, true},    {form->id, {112, 144, 121, 22}, true},
      {form->gcm_token, {112, 112, 849, 22}, true},     {form->XiButton4, {565, 625, 172, 80}, true},
      {form->msg, {320, 480, 500, 22}, false},          {form->title, {112, 184, 841, 22}, true},
      {form->imgurl, {112, 344, 841, 22}, true},        {form->Memo1, {48, 400, 905, 113}, true},
      {form->Memo2, {48, 544, 905, 57}, true},          {form->mobile, {112, 80, 121, 22}, true},
      {form->Button1, {235, 79, 126, 25}, true},        {form->XiButton1, {53, 617, 172, 80}, false},
      {form->password, {328, 144, 81, 22}, false},      {form->content, {112, 216, 841, 121}, true},
      {form->instructionLabel, {8, 11, 945, 48}, true}, {form->systemButton, {378, 625, 172, 80}, true},
      {form->bulkButton, {191, 625, 172, 80}, true},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.widget->objectName().toStdString());
    EXPECT_EQ(c.widget->geometry(), c.geometry);
    EXPECT_EQ(c.widget->isVisible(), c.visible);
  }
  EXPECT_EQ(form->content->lineWrapMode(), QPlainTextEdit::NoWrap);

  const std::pair<QLabel*, const char*> labels[] = {
      {form->idLabel, "id"},
      {form->gcmTokenLabel, "gcm_token"},
      {form->titleLabel, "title"},
      {form->imgurlLabel, "imgurl"},
      {form->mobileLabel, "Mobile:"},
      {form->contentLabel, "content"},
      {form->memo1Label, "Json send to google:"},
      {form->memo2Label, "Json received from google:"},
  };
  for (const auto& [label, text] : labels) {
    EXPECT_EQ(label->text(), QString::fromUtf8(text));
    EXPECT_TRUE(label->isVisible()) << text;
  }
  EXPECT_FALSE(form->msgLabel->isVisible());
  EXPECT_FALSE(form->passwordLabel->isVisible());
  EXPECT_EQ(form->instructionLabel->text().count('\n'), 1);
  EXPECT_EQ(form->instructionLabel->palette().color(QPalette::WindowText), QColor(Qt::blue));
  EXPECT_TRUE(form->instructionLabel->font().bold());

  const std::pair<QPushButton*, const char*> buttons[] = {{form->XiButton4, "Send Message"},
                                                          {form->XiButton1, "Send Photo"},
                                                          {form->Button1, "Get Token"},
                                                          {form->exitButton, "退出 F12"},
                                                          {form->systemButton, "系統設定 F9"},
                                                          {form->bulkButton, "大量傳送 Shift+F4"}};
  for (const auto& [button, caption] : buttons) EXPECT_EQ(button->text(), QString::fromUtf8(caption));
  EXPECT_EQ(form->XiButton4->toolTip(), "Save");

  const std::pair<QAction*, const char*> actions[] = {
      {form->helpAction, "說明 F1"},          {form->categoryAction, "類別資料 F2"},
      {form->recordAction, "資料記錄 F3"},    {form->customerAction, "客戶管理 F4"},
      {form->productAction, "貨品管理 F5"},   {form->expenseAction, "雜項支出 F6"},
      {form->cashAction, "現金管理 F7"},      {form->employeeAction, "員工管理 F8"},
      {form->systemAction, "系統設定 F9"},    {form->reportAction, "報表 F10"},
      {form->backupAction, "資料庫維護 F11"}, {form->exitAction, "退出 F12"},
  };
  ASSERT_EQ(form->actions().size(), 13);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(form->actions()[i], actions[i].first);
    EXPECT_EQ(actions[i].first->text(), QString::fromUtf8(actions[i].second));
    EXPECT_EQ(actions[i].first->shortcut(), QKeySequence(Qt::Key_F1 + i));
  }
  // Every function key has its action; the bulk send takes a shifted one.
  EXPECT_EQ(form->actions()[12], form->bulkAction);
  EXPECT_EQ(form->bulkAction->text(), "大量傳送 Shift+F4");
  EXPECT_EQ(form->bulkAction->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F4));
}

// The test program's screens (screens.json): a desktop first, then laptops
// whose free area is what a panel leaves. On each, the window with its frame
// (here two pixels all round, without a title bar) lies inside the free area;
// where that holds the designed window, the window is exactly it, without
// scroll bars. Where the free area is a little too low, the layout gives up
// height between its controls and fits it without scrolling: no control is
// cut or moved across, none covers another, Memo1 keeps Memo2's height and
// the content box four lines. On a yet smaller one the window scrolls only
// the way it must, and every control can be scrolled fully into view.
TEST_F(MainFormTest, WindowFitsTheFreeAreaOfEveryScreenAndEveryControlCanBeReached) {
  start();
  ASSERT_EQ(QGuiApplication::screens().size(), 5) << "screens.json is not in use";
  const QSize designed(1008, 730);
  std::map<const QWidget*, QRect> designedGeometry;
  for (const QWidget* control : form->client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    designedGeometry[control] = control->geometry();
  const QScrollArea* scroller = form->clientScroller;
  enum Fit { Designed, GivesHeight, Scrolls };
  struct Case {
    const char* screen;
    Fit fit;
    bool scrollsAcross;
  };
  // The desktop again at the end: the window grows back to its designed size.
  for (const Case& c : {Case{"laptop 1366x768, 40-pixel panel", GivesHeight, false},
                        Case{"laptop 1366x768, two panels", GivesHeight, false},
                        Case{"laptop 1280x800, 32-pixel panel", Designed, false},
                        Case{"netbook 1024x600, 32-pixel panel", Scrolls, true}, Case{"desktop", Designed, false}}) {
    SCOPED_TRACE(c.screen);
    QScreen* screen = nullptr;
    for (QScreen* s : QGuiApplication::screens())
      if (s->name() == c.screen) screen = s;
    ASSERT_NE(screen, nullptr);
    const QRect free = screen->availableGeometry();
    form->move(free.topLeft() + QPoint(10, 10));
    QScrollBar* down = scroller->verticalScrollBar();
    QScrollBar* across = scroller->horizontalScrollBar();
    const auto fitted = [&] {
      return form->screen() == screen && free.contains(form->frameGeometry()) &&
             scroller->geometry() == form->rect() && down->isVisible() == (c.fit == Scrolls) &&
             across->isVisible() == c.scrollsAcross && (c.fit != Designed || form->size() == designed) &&
             (c.fit != GivesHeight || form->frameGeometry().height() == free.height());
    };
    ASSERT_TRUE(QTest::qWaitFor(fitted)) << "the window never fitted the screen: window " << form->width() << "x"
                                         << form->height() << ", scroll bars " << down->isVisible() << "/"
                                         << across->isVisible();
    if (c.fit == Designed) {
      EXPECT_EQ(form->size(), designed);
      EXPECT_EQ(scroller->viewport()->size(), designed);
      EXPECT_EQ(form->client->pos(), QPoint(0, 0));
    }
    if (c.fit != Scrolls) {
      EXPECT_EQ(scroller->viewport()->size(), form->client->size());
    }
    const QList<QWidget*> controls = form->client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (c.fit == GivesHeight) {
      EXPECT_EQ(form->width(), designed.width());
      for (const QWidget* control : controls) {
        const QRect now = control->geometry(), was = designedGeometry[control];
        EXPECT_TRUE(now.left() == was.left() && now.width() == was.width() && now.top() <= was.top())
            << control->objectName().toStdString();
        if (control == form->Memo1 || control == form->content)
          EXPECT_GE(now.height(), control == form->Memo1 ? form->Memo2->height() : 81);
        else
          EXPECT_EQ(now.height(), was.height()) << control->objectName().toStdString();
        for (const QWidget* other : controls) {
          if (other != control && control->isVisible() && other->isVisible()) {
            EXPECT_FALSE(now.intersects(other->geometry()))
                << control->objectName().toStdString() << " covers " << other->objectName().toStdString();
          }
        }
      }
    }
    const QRect view(scroller->viewport()->mapTo(form.get(), QPoint()), scroller->viewport()->size());
    for (QWidget* control : controls) {
      if (!control->isVisible()) continue;
      // As far as the scroll bars go towards the control's top left corner.
      across->setValue(control->x());
      down->setValue(control->y());
      const QRect shown(control->mapTo(form.get(), QPoint()), control->size());
      EXPECT_TRUE(view.contains(shown)) << control->objectName().toStdString();
    }
  }
  for (const QWidget* control : form->client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_EQ(control->geometry(), designedGeometry[control]) << control->objectName().toStdString();
}

TEST_F(MainFormTest, TabOrderAndFocusColour) {
  start();
  activate(form.get());
  const QColor focusColour(237, 240, 125);
  QStringList visited;
  for (int i = 0; i < 14; ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    visited << focused->objectName();
    // Only the focused edit box wears the focus colour.
    for (TALEdit* edit : form->findChildren<TALEdit*>())
      EXPECT_EQ(edit->palette().color(QPalette::Base) == focusColour, edit == focused)
          << edit->objectName().toStdString() << " with the focus on " << focused->objectName().toStdString();
    pressKey(Qt::Key_Tab);
  }
  EXPECT_EQ(visited, QStringList({"mobile", "gcm_token", "id", "title", "imgurl", "XiButton4", "exitButton", "Memo1",
                                  "Memo2", "Button1", "content", "systemButton", "bulkButton", "mobile"}));
  expectTabOrder(form.get(), {form->mobile, form->gcm_token, form->id, form->title, form->imgurl, form->XiButton4,
                              form->exitButton, form->Memo1, form->Memo2, form->Button1, form->content,
                              form->systemButton, form->bulkButton});
}

TEST_F(MainFormTest, EveryControlHasAnAccessibleNameOfItsOwn) {
  construct();
  expectAccessibleNames(form.get());
}

TEST_F(MainFormTest, SendStoresEachMessageAndTheNextStartShowsTheLast) {
  start();
  form->gcm_token->setText("APA91-token");
  form->mobile->setText("0912345678");
  form->title->setText("第一則");
  send();
  form->title->setText("第二則 \"引號\" 與 \\");
  form->content->setPlainText("第一行\n<b>第二行</b>");
  form->imgurl->setText("http://img.example/a/1.jpg");
  send();
  EXPECT_TRUE(answerer.errors.isEmpty()) << answerer.errors.join('\n').toStdString();

  // The account check sends the id as id and as password.
  auto checks = vendorServer.requests();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].target, "/?page=checkShop&id=1&password=1");
  EXPECT_EQ(checks[0].get_header_value("Authorization"),
            "Basic " + QByteArray::fromStdString("ardonapi:" + kVendorPassword).toBase64().toStdString());

  std::vector<StoredMessage> stored = storedMessages();
  ASSERT_EQ(stored.size(), 2u);
  auto posts = gcmServer->requests();
  ASSERT_EQ(posts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messageIdOf(posts[i].body), std::to_string(stored[i].oid));
    EXPECT_EQ(posts[i].get_header_value("Authorization"), "key=" + kServerKey);
  }
  EXPECT_NE(stored[0].oid, stored[1].oid);
  EXPECT_EQ(stored[0].title, "第一則");
  const StoredMessage& last = stored[1];
  EXPECT_EQ(last.gcm_token, "APA91-token");
  EXPECT_EQ(last.msg, "");
  EXPECT_EQ(last.id, "1");
  EXPECT_EQ(last.title, "第二則 \"引號\" 與 \\");
  EXPECT_EQ(last.content, "第一行\r\n<b>第二行</b>");
  EXPECT_EQ(last.imgurl, "http://img.example/a/1.jpg");
  EXPECT_EQ(last.mobile, "0912345678");

  const std::string& json = posts[1].body;
  EXPECT_EQ(json.rfind(R"({"registration_ids":["APA91-token"],"data":{"message":"","sms":[{"id":"1",)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("title":"第二則 \"引號\" 與 \\","content":"第一行\r\n<b>第二行<\/b>",)"
                      R"("imgurl":"http:\/\/img.example\/a\/1.jpg")"),
            std::string::npos)
      << json;
  EXPECT_EQ(form->Memo1->toPlainText(), QString::fromUtf8(json));
  EXPECT_EQ(form->Memo2->toPlainText(), QString::fromStdString(kGcmReply));

  restart();
  EXPECT_EQ(form->gcm_token->text(), "APA91-token");
  EXPECT_EQ(form->msg->text(), "");
  EXPECT_EQ(form->id->text(), "1");
  EXPECT_EQ(form->title->text(), "第二則 \"引號\" 與 \\");
  EXPECT_EQ(form->content->toPlainText(), "第一行\n<b>第二行</b>");
  EXPECT_EQ(form->imgurl->text(), "http://img.example/a/1.jpg");
  EXPECT_EQ(form->mobile->text(), "0912345678");
  EXPECT_EQ(form->Memo1->toPlainText(), "This will put the json to be send");
}

TEST_F(MainFormTest, BoxesHoldTheCodePageAndTheDocumentCarriesUtf8) {
  codePage::setCharset("BIG5");
  start();
  form->title->setText("中文");
  send();
  std::vector<StoredMessage> stored = storedMessages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "\xA4\xA4\xA4\xE5");
  auto posts = gcmServer->requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("\"title\":\"\xE4\xB8\xAD\xE6\x96\x87\""), std::string::npos) << posts[0].body;
  // Memo1 shows the document's bytes read in the code page.
  EXPECT_EQ(form->Memo1->toPlainText(), fromAnsi(posts[0].body));
  EXPECT_FALSE(form->Memo1->toPlainText().contains("中文"));
  restart();
  EXPECT_EQ(form->title->text(), "中文");
}

TEST_F(MainFormTest, RefusedAccountCheckStoresAndSendsNothing) {
  start();
  for (const char* reply : {"ok", "OK\r\n", " OK", "shop closed"}) {
    SCOPED_TRACE(reply);
    accountReply = reply;
    send();
    EXPECT_EQ(form->Memo2->toPlainText(), QString(reply).replace("\r\n", "\n"));
    EXPECT_EQ(form->Memo1->toPlainText(), "This will put the json to be send");
  }
  EXPECT_EQ(vendorServer.requestCount(), 4u);
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_TRUE(storedMessages().empty());
  EXPECT_TRUE(answerer.errors.isEmpty());
}

TEST_F(MainFormTest, FailedAccountRequestIsShownAndChangesNothing) {
  start();
  vendorFails = true;
  QStringList before = windowState(*form);
  send();
  EXPECT_EQ(answerer.errors.size(), 1);
  EXPECT_EQ(windowState(*form), before);
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_TRUE(storedMessages().empty());
}

TEST_F(MainFormTest, UndeliveredMessageIsStoredAndSaysFailToPost) {
  start();
  gcmFails = true;
  form->title->setText("undelivered");
  send();
  EXPECT_EQ(form->Memo2->toPlainText(), "Fail to post.");
  EXPECT_EQ(gcmServer->requestCount(), size_t(GcmSender::maxAttempts));
  std::vector<StoredMessage> stored = storedMessages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(form->Memo1->toPlainText().toStdString(), gcmServer->requests()[0].body);

  // Nobody listening at all.
  gcmServer.reset();
  form->title->setText("unreachable");
  send();
  EXPECT_EQ(form->Memo2->toPlainText(), "Fail to post.");
  ASSERT_EQ(answerer.errors.size(), 2);
  EXPECT_TRUE(answerer.errors[0].startsWith("GCM 服務暫時無法處理 (HTTP 500)")) << answerer.errors[0].toStdString();
  EXPECT_TRUE(answerer.errors[1].startsWith("無法連線到GCM 服務")) << answerer.errors[1].toStdString();
  restart();
  EXPECT_EQ(form->title->text(), "unreachable");
  EXPECT_EQ(storedMessages().size(), 2u);
}

TEST_F(MainFormTest, TokenLookupFillsTheTokenBox) {
  struct Case {
    const char* how;
    const char* mobile;
    const char* sent;  // the number posted and shown in the box afterwards
    std::string reply;
    std::function<void(TMainForm&)> ask;
    const char* token;  // null: the reply is refused and the box keeps its text
  };
  auto click = [](TMainForm& f) { QTest::mouseClick(f.Button1, Qt::LeftButton); };
  auto enter = [](TMainForm& f) {
    f.mobile->setFocus();
    QTest::keyClick(f.mobile, Qt::Key_Return);
  };
  const Case cases[] = {
      {"click", "0912345678", "0912345678", R"({"id":"APA91-first"})", click, "APA91-first"},
      {"Enter", "0987654321", "0987654321", " \r\n {\r\n  \"id\" : \"APA91-second\"\r\n }\r\n", enter,
       "APA91-second"},
      {"typed with hyphens", "0912-345-678", "0912345678", R"({"id":"APA91-third"})", enter, "APA91-third"},
      {"no id", "0911222333", "0911222333", R"({"error":"unknown"})", click, ""},
      {"an error page", "0911222333", "0911222333", "<html><body>500</body></html>", click, nullptr},
  };
  start();
  activate(form.get());
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    form->gcm_token->setText("old token");
    form->mobile->setText(c.mobile);
    tokenReply = c.reply;
    int errors = answerer.errors.size();
    c.ask(*form);
    EXPECT_EQ(form->gcm_token->text(), c.token ? c.token : "old token");
    EXPECT_EQ(answerer.errors.size(), errors + (c.token ? 0 : 1));
    EXPECT_EQ(form->mobile->text(), c.sent);  // Enter is not typed into the box
    auto requests = vendorServer.requests();
    ASSERT_EQ(requests.size(), ++posts);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/?page=getMobile");
    EXPECT_EQ(requests.back().body, std::string("no=") + c.sent);
  }
  EXPECT_TRUE(answerer.messages.isEmpty()) << answerer.messages.join('\n').toStdString();
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_TRUE(storedMessages().empty());
}

// A text that is no mobile number, an empty box included, is refused with a
// message before any request, by a click and by Enter alike; the token box
// keeps its token, and the box the text, selected for typing it anew.
TEST_F(MainFormTest, NoMobileNumberIsRefusedBeforeAnyRequest) {
  start();
  activate(form.get());
  auto click = [this] { QTest::mouseClick(form->Button1, Qt::LeftButton); };
  auto enter = [this] {
    form->mobile->setFocus();
    QTest::keyClick(form->mobile, Qt::Key_Return);
  };
  const std::pair<const char*, QString> cases[] = {
      {"", "請先輸入手機號碼，再按 \"Get Token\"。"},
      {"   ", "請先輸入手機號碼，再按 \"Get Token\"。"},
      {"0912", "「0912」不是手機號碼。\n台灣的手機號碼是 09 開頭的 10 位數字，例如 0912345678。"},
      {" 0912-345-67a ", "「0912-345-67a」不是手機號碼。\n台灣的手機號碼是 09 開頭的 10 位數字，例如 0912345678。"},
      {"+1 912 345 678", "「+1 912 345 678」不是手機號碼。\n台灣的手機號碼是 09 開頭的 10 位數字，例如 0912345678。"},
  };
  for (const auto& [typed, message] : cases) {
    for (const auto& [how, ask] :
         {std::pair{"click", std::function<void()>(click)}, std::pair{"Enter", std::function<void()>(enter)}}) {
      SCOPED_TRACE(std::string(typed) + " by " + how);
      form->activateWindow();
      activate(form.get());
      form->gcm_token->setText("kept token");
      form->mobile->setText(typed);
      ask();
      ASSERT_FALSE(answerer.messages.isEmpty());
      EXPECT_EQ(answerer.messages.back(), message);
      EXPECT_EQ(form->gcm_token->text(), "kept token");
      EXPECT_EQ(form->mobile->text(), typed);
      EXPECT_EQ(form->focusWidget(), form->mobile);
      EXPECT_EQ(form->mobile->selectedText(), form->mobile->text());
    }
  }
  EXPECT_EQ(answerer.messages.size(), 2 * static_cast<int>(std::size(cases)));
  EXPECT_EQ(vendorServer.requestCount(), 0u);
  EXPECT_TRUE(answerer.errors.isEmpty());
}

// Only Enter in mobile does something: no button of the window is pressed by
// Enter in another box.
TEST_F(MainFormTest, EnterInTheOtherBoxesSendsNothing) {
  start();
  activate(form.get());
  QStringList before = windowState(*form);
  for (QWidget* box : std::initializer_list<QWidget*>{form->gcm_token, form->id, form->title, form->imgurl}) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
  }
  EXPECT_EQ(vendorServer.requestCount(), 0u);
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_TRUE(answerer.messages.isEmpty());
  EXPECT_EQ(windowState(*form), before);
}

TEST_F(MainFormTest, SendPhotoUploadsZeroJpg) {
  start();
  form->XiButton1->click();              // the button is hidden; its click still runs the upload
  EXPECT_EQ(answerer.errors.size(), 1);  // no 0.jpg yet
  EXPECT_EQ(photoServer.requestCount(), 0u);
  EXPECT_EQ(form->Memo2->toPlainText(), "This will put the google return message");

  std::ofstream(dir.file("0.jpg"), std::ios::binary) << std::string("\xFF\xD8\xFF\xE0jpeg\0bytes", 15);
  form->XiButton1->click();
  EXPECT_EQ(form->Memo2->toPlainText(), "uploaded");
  auto requests = photoServer.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].has_file("datafile"));
  EXPECT_EQ(requests[0].get_file_value("datafile").filename, "0.jpg");
  EXPECT_EQ(requests[0].get_file_value("datafile").content, std::string("\xFF\xD8\xFF\xE0jpeg\0bytes", 15));
  EXPECT_EQ(requests[0].get_file_value("oid").content, "8369");
}

TEST_F(MainFormTest, ClosingAsksAndNoKeepsTheWindowAsItWas) {
  start();
  activate(form.get());
  form->title->setText("unsaved title");
  QStringList before = windowState(*form);
  answerer.answerYes(false);
  pressKey(Qt::Key_F12);
  EXPECT_EQ(answerer.messages, QStringList{"關閉系統?"});
  EXPECT_EQ(windowState(*form), before);

  answerer.answerYes(true);
  form->close();
  EXPECT_EQ(answerer.messages, QStringList({"關閉系統?", "關閉系統?"}));
  EXPECT_FALSE(form->isVisible());
  for (const QAction* action : form->actions()) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  // The program ends with its database open.
  EXPECT_TRUE(theDatabase().isOpen());
}

TEST_F(MainFormTest, UnopenableDatabaseEndsTheProgramWithoutAsking) {
  std::ofstream(dir.file(name + ".rvd"), std::ios::binary) << std::string(8192, 'x');
  start();
  EXPECT_EQ(answerer.messages, QStringList{"資料庫開啟錯誤."});
  EXPECT_TRUE(form->dbUnavailable);
  EXPECT_FALSE(theDatabase().isOpen());
  EXPECT_FALSE(form->isVisible());
  form->show();
  form->close();
  EXPECT_EQ(answerer.messages, QStringList{"資料庫開啟錯誤."});
  EXPECT_FALSE(form->isVisible());
}

TEST_F(MainFormTest, SecondCopyInAnotherProcessEndsAndTheFirstWorksOn) {
  start();
  QProcess copy;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  copy.setProcessEnvironment(environment);
  copy.start(MAIN_FORM_COPY, {QString::fromStdString(name)});
  ASSERT_TRUE(copy.waitForFinished(60000)) << "the second copy did not end";
  EXPECT_EQ(copy.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(copy.exitCode(), 0) << copy.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(copy.readAllStandardOutput()), "資料庫不能同時開啟.\n");

  EXPECT_EQ(theDatabase().getUserCount(), 1);
  send();
  EXPECT_EQ(storedMessages().size(), 1u);
  EXPECT_EQ(form->Memo2->toPlainText(), QString::fromStdString(kGcmReply));
  answerer.answerYes(false);
  form->close();
  EXPECT_EQ(answerer.messages, QStringList{"關閉系統?"});
  EXPECT_TRUE(form->isVisible());
}

struct OpenedWindow {
  const char* what;
  Qt::Key key;
  std::function<bool(QWidget*)> isIt;
  std::function<bool(TMainForm&)> noneLeft;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

TEST_F(MainFormTest, ActionsShowTheirWindowsOverTheWindow) {
  const OpenedWindow windows[] = {
      {"record list", Qt::Key_F3, [](QWidget* w) { return qobject_cast<TRecordListForm*>(w) != nullptr; },
       [](TMainForm& f) { return f.findChildren<TRecordListForm*>().isEmpty(); }},
      {"folder picker", Qt::Key_F5, [](QWidget* w) { return qobject_cast<TFolderSelectForm*>(w) != nullptr; },
       [](TMainForm& f) { return f.findChildren<TFolderSelectForm*>().isEmpty(); }},
      {"settings", Qt::Key_F9, [](QWidget* w) { return qobject_cast<TSystemSetupForm*>(w) != nullptr; },
       [](TMainForm& f) { return f.findChildren<TSystemSetupForm*>().isEmpty(); }},
      {"bulk send", Qt::Key_F4, [](QWidget* w) { return qobject_cast<TBulkSendForm*>(w) != nullptr; },
       [](TMainForm& f) { return f.findChildren<TBulkSendForm*>().isEmpty(); }, Qt::ShiftModifier},
  };
  start();
  for (const OpenedWindow& opened : windows) {
    SCOPED_TRACE(opened.what);
    form->activateWindow();
    activate(form.get());
    QWidget* owner = nullptr;
    bool shown = false;
    onNextModal([&](QWidget* window) {
      shown = opened.isIt(window);
      owner = window->parentWidget();
      pressKey(Qt::Key_Escape);
    });
    pressKey(opened.key, opened.modifiers);
    EXPECT_TRUE(shown);
    EXPECT_EQ(owner, form.get());
    EXPECT_TRUE(opened.noneLeft(*form));  // destroyed once closed
    EXPECT_TRUE(form->isVisible());
  }
}


// The key file picked in the settings window, and a vendor password typed
// there, serve the next send and every start after it.
TEST_F(MainFormTest, SettingsSavedInTheWindowServeTheNextSendAndTheNextStart) {
  fcm = std::make_unique<FcmTestService>(dir.path());
  std::ofstream(dir.file("service-account.json")) << fcm->keyFileText();
  start();
  activate(form.get());
  onNextModal([&](QWidget* window) {
    auto* settings = qobject_cast<TSystemSetupForm*>(window);
    ASSERT_NE(settings, nullptr);
    chooseInNextFileDialog(QString::fromStdString(dir.file("service-account.json")));
    QTest::mouseClick(settings->keyFileButton, Qt::LeftButton);
    EXPECT_EQ(settings->clientEmail->text(), FcmTestService::clientEmail);
    settings->vendorPassword->setText("saved-pw-22");
    settings->activateWindow();  // again, after the file dialog
    activate(settings);
    pressKey(Qt::Key_F4);
  });
  QTest::mouseClick(form->systemButton, Qt::LeftButton);  // the visible control
  EXPECT_TRUE(answerer.errors.isEmpty()) << answerer.errors.join('\n').toStdString();

  codePage::setCharset("BIG5");
  form->gcm_token->setText("fcm-registration-token");
  form->title->setText("標題 \"引號\" 與 \\ /");
  form->content->setPlainText("第一行\n第二行");
  send();
  auto posts = fcm->sends();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_EQ(vendorServer.requests().back().get_header_value("Authorization"),
            "Basic " + QByteArray("ardonapi:saved-pw-22").toBase64().toStdString());
  std::vector<StoredMessage> stored = storedMessages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "\xBC\xD0\xC3\x44 \"\xA4\xDE\xB8\xB9\" \xBB\x50 \\ /");
  const std::string& body = posts[0].body;
  EXPECT_EQ(form->Memo1->toPlainText(), fromAnsi(body));
  EXPECT_EQ(form->Memo2->toPlainText(), FcmTestService::successReply);
  EXPECT_EQ(body.rfind(R"({"message":{"token":"fcm-registration-token","data":{"message":"","sms":"[{\"id\":\"1\",)"
                       "\\\"title\\\":\\\"\xE6\xA8\x99\xE9\xA1\x8C \\\\\\\"\xE5\xBC\x95\xE8\x99\x9F\\\\\\\" "
                       "\xE8\x88\x87 \\\\\\\\ \\\\\\/\\\",\\\"content\\\":\\\""
                       "\xE7\xAC\xAC\xE4\xB8\x80\xE8\xA1\x8C\\\\r\\\\n\xE7\xAC\xAC\xE4\xBA\x8C\xE8\xA1\x8C\\\",",
                       0),
            0u)
      << body;
  EXPECT_EQ(messageIdOf(nlohmann::json::parse(body)["message"]["data"]["sms"].get<std::string>()),
            std::to_string(stored[0].oid));

  codePage::setCharset("");
  restart();
  send();
  EXPECT_EQ(fcm->sends().size(), 2u);
  EXPECT_EQ(fcm->issuedTokens().size(), 2u);  // a new run fetches its own token
  EXPECT_EQ(fcm->refusals(), std::vector<std::string>{});
  EXPECT_EQ(gcmServer->requestCount(), 0u);
  EXPECT_EQ(storedMessages().size(), 2u);
}

TEST_F(MainFormTest, RefusedOrUnavailableV1DeliveryIsShownAndTheMessageStored) {
  fcm = std::make_unique<FcmTestService>(dir.path());
  start();
  saveSystemSettings({fcm->keyFileText(), "key.json", "", "", ""}, *secrets());
  restart();
  const std::string unregistered = R"({"error":{"code":404,"status":"NOT_FOUND","details":[{"errorCode":"UNREGISTERED"}]}})";
  fcm->scriptSends({{404, unregistered}});
  send();
  EXPECT_EQ(form->Memo2->toPlainText(), QString::fromStdString(unregistered));
  EXPECT_EQ(fcm->sends().size(), 1u);
  fcm->scriptSends(std::vector<FcmTestService::Reply>(5, {503, "{}"}));
  send();
  EXPECT_EQ(form->Memo2->toPlainText(), "Fail to post.");
  EXPECT_EQ(fcm->sends().size(), 6u);
  EXPECT_EQ(storedMessages().size(), 2u);
  ASSERT_EQ(answerer.errors.size(), 2);
  EXPECT_TRUE(answerer.errors[0].contains("HTTP 404 UNREGISTERED")) << answerer.errors[0].toStdString();
  EXPECT_TRUE(answerer.errors[1].contains("HTTP 503")) << answerer.errors[1].toStdString();
}

// Each kind of failure, met on the local servers, is told in an error box: the
// cause and what to do in Chinese, the technical detail in the box's details
// part and in the log, which holds no secret.
TEST_F(MainFormTest, FailuresAreToldWithTheirCauseWhatToDoAndTheDetail) {
  fcm = std::make_unique<FcmTestService>(dir.path());
  TempDir other;
  FcmTestService impostor(other.path());
  nlohmann::json wrongKey = nlohmann::json::parse(fcm->keyFileText());
  wrongKey["private_key"] = nlohmann::json::parse(impostor.keyFileText())["private_key"];
  RefusingPort nobody;
  const std::string unregistered =
      R"({"error":{"code":404,"status":"NOT_FOUND","details":[{"errorCode":"UNREGISTERED"}]}})";
  const std::string invalid =
      R"({"error":{"code":400,"message":"The registration token is not a valid FCM registration token",)"
      R"("status":"INVALID_ARGUMENT"}})";
  auto useKey = [this](const std::string& key) { saveSystemSettings({key, "key.json", "", "", ""}, *secrets()); };
  auto getToken = [this] {
    form->mobile->setText("0912345678");
    QTest::mouseClick(form->Button1, Qt::LeftButton);
  };
  auto sendIt = [this] { send(); };
  struct Case {
    const char* what;
    std::function<void()> prepare;  // before the restart that takes the settings in
    std::function<void()> act;
    QStringList inText;
    QString inDetail;
  };
  const Case cases[] = {
      {"wrong vendor password", [this] { saveSystemSettings({"", "", "", "", kWrongPassword}, *secrets()); }, getToken,
       {"廠商服務 (HTTP 401) 不接受程式的帳號密碼", "F9", "廠商服務的密碼"}, "HTTP status 401"},
      {"vendor not there", [&] { saveSystemSettings({"", "", "", nobody.url(), ""}, *secrets()); }, sendIt,
       {"無法連線到廠商服務", "檢查廠商服務的位址", "網路"}, "Couldn't connect"},
      {"key refused at sign-in", [&] { useKey(wrongKey.dump()); }, sendIt,
       {"Google 登入服務", "不接受服務帳戶金鑰", "登入失敗", "F9"}, "invalid_grant"},
      {"certificate refused",
       [&] {
         useKey(fcm->keyFileText());
         fcmTrusted = false;
       },
       sendIt, {"安全憑證不被信任", "沒有送出任何資料"}, "certificate"},
      {"no reply in time",
       [&] {
         fcmTrusted = true;
         fcmReadTimeoutMs = 1000;
         retry.maxAttempts = 1;
         fcm->scriptSends({{200, "{}", "", true}});
       },
       sendIt, {"Firebase 雲端訊息 (FCM)在時限內沒有回應", "網路"}, "nothing received for 1000 ms"},
      {"phone no longer registered",
       [&] {
         fcmReadTimeoutMs = 5000;
         retry.maxAttempts = 5;
         fcm->scriptSends({{404, unregistered}});
       },
       sendIt, {"FCM 拒絕了這則訊息 (HTTP 404 UNREGISTERED)", "gcm_token 已經失效", "Get Token"}, "UNREGISTERED"},
      {"message refused with its reason", [&] { fcm->scriptSends({{400, invalid}}); }, sendIt,
       {"HTTP 400 INVALID_ARGUMENT", "not a valid FCM registration token", "gcm_token"}, "1 attempt; the last"},
      {"service unavailable", [&] { fcm->scriptSends(std::vector<FcmTestService::Reply>(5, {503, "{}"})); }, sendIt,
       {"暫時無法處理 (HTTP 503)", "稍後再試"}, "5 attempts; the last"},
  };
  start();
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    restart();
    const int before = answerer.errors.size();
    c.act();
    ASSERT_EQ(answerer.errors.size(), before + 1);
    const QString text = answerer.errors.back(), detail = answerer.errorDetails.back();
    EXPECT_FALSE(text.contains("Request to")) << text.toStdString();  // no English in the box's text
    for (const QString& part : c.inText) EXPECT_TRUE(text.contains(part)) << text.toStdString();
    EXPECT_TRUE(detail.contains(c.inDetail)) << detail.toStdString();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(QString::fromStdString(log).count("torvik: "), static_cast<int>(std::size(cases))) << log;
  for (const char* kind : {"wrong credentials", "cannot connect", "certificate refused", "timed out", "refused",
                           "unavailable"})
    EXPECT_NE(log.find(std::string(" ") + kind + ": "), std::string::npos) << kind << "\n" << log;
  for (const std::string& secret : {kWrongPassword, kVendorPassword, std::string("PRIVATE KEY"), std::string("ya29.")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(storedMessages().size(), std::size(cases) - 2);  // no token lookup or failed account check stores one
}

// Before the v1 sender tries again, the window says why and how long it waits,
// busy all the while; the service's reply comes after.
TEST_F(MainFormTest, RetriesOfTheV1DeliveryWaitAndTheWindowSaysSo) {
  fcm = std::make_unique<FcmTestService>(dir.path());
  start();
  saveSystemSettings({fcm->keyFileText(), "key.json", "", "", ""}, *secrets());
  retry = {5, std::chrono::milliseconds(30), std::chrono::milliseconds(1000)};
  restart();
  fcm->scriptSends({{503, R"({"error":{"status":"UNAVAILABLE"}})"}, {429, "{}"}});
  QStringList waits;
  bool busy = true;
  QObject::connect(form->Memo2, &QPlainTextEdit::textChanged, form.get(), [&] {
    const QString text = form->Memo2->toPlainText();
    if (!text.contains("秒後")) return;
    waits << text;
    busy = busy && !form->isEnabled() && QApplication::overrideCursor() != nullptr;
  });
  send();
  EXPECT_EQ(waits, QStringList({"第 1 次傳送沒有成功 (HTTP 503 UNAVAILABLE)。\n1 秒後再試一次 (最多 5 次)…",
                                "第 2 次傳送沒有成功 (HTTP 429)。\n1 秒後再試一次 (最多 5 次)…"}));
  EXPECT_TRUE(busy);
  EXPECT_EQ(form->Memo2->toPlainText(), FcmTestService::successReply);
  EXPECT_EQ(fcm->sends().size(), 3u);
  EXPECT_TRUE(answerer.errors.isEmpty()) << answerer.errors.join('\n').toStdString();
}

// A file that a program without the settings table wrote opens as before,
// and the built-in settings serve it.
TEST_F(MainFormTest, OlderFileWithoutTheSettingsTableOpensAndSendsAsBefore) {
  {
    OlderTables older;
    start();
    form->title->setText("written by the older program");
    send();
    stop();
  }
  start();
  EXPECT_TRUE(answerer.messages.isEmpty()) << answerer.messages.join('\n').toStdString();
  EXPECT_EQ(form->title->text(), "written by the older program");
  send();
  auto posts = gcmServer->requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].get_header_value("Authorization"), "key=" + kServerKey);
  EXPECT_EQ(storedMessages().size(), 2u);
  SystemSettings none = loadSystemSettings(*secrets());
  EXPECT_EQ(none.serviceAccountKey + none.gcmServerKey + none.vendorBaseUrl + none.vendorPassword, "");
}

// A file whose settings record holds the vendor password, as an older build
// kept it: the first start moves it to the secret store and says so, and it
// serves every request from then on; a start whose move fails says that, and
// the password serves from the file as before.
TEST_F(MainFormTest, OlderFilesPasswordMovesToTheSecretStoreAtTheFirstStart) {
  {
    OlderSettingsTable older;
    ASSERT_TRUE(theDatabase().open(name.c_str()));
    older.insert({"", "", "", "", "older-pw-1"});
    theDatabase().commit();
    theDatabase().close();
  }
  const std::string moved = "廠商服務密碼已從資料庫檔案移到" + secrets()->location() + "。";
  const std::string basic = "Basic " + QByteArray("ardonapi:older-pw-1").toBase64().toStdString();
  // A folder where the store's file should be: the move fails.
  std::filesystem::create_directories(secretFile());
  start();
  ASSERT_EQ(answerer.messages.size(), 1);
  EXPECT_TRUE(answerer.messages[0].startsWith("無法把資料庫檔案中的廠商服務密碼移到")) << answerer.messages[0].toStdString();
  send();
  EXPECT_EQ(vendorServer.requests().back().get_header_value("Authorization"), basic);
  stop();

  std::filesystem::remove(secretFile());
  answerer.messages.clear();
  start();
  EXPECT_EQ(answerer.messages, QStringList{QString::fromStdString(moved)});
  send();
  EXPECT_EQ(vendorServer.requests().back().get_header_value("Authorization"), basic);
  EXPECT_EQ(secrets()->read(theDatabase().filePath(), "vendorPassword"), "older-pw-1");
  restart();
  EXPECT_EQ(answerer.messages, QStringList{QString::fromStdString(moved)});  // told once
  send();
  EXPECT_EQ(vendorServer.requests().back().get_header_value("Authorization"), basic);
}

TEST_F(MainFormTest, RequestsShowTheWaitCursorWithTheWindowDisabled) {
  start();
  activate(form.get());
  int readings = 0;
  onClock = [&] {
    readings++;
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_FALSE(form->isEnabled());
    EXPECT_FALSE(form->XiButton4->isEnabled());
    EXPECT_FALSE(form->mobile->isEnabled());
  };
  send();
  EXPECT_EQ(readings, 1);
  auto idle = [this](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(form->isEnabled());
    EXPECT_TRUE(form->XiButton4->isEnabled());
  };
  idle("send");

  form->mobile->setText("0912345678");
  form->mobile->setFocus();
  QTest::keyClick(form->mobile, Qt::Key_Return);
  idle("token lookup");
  EXPECT_EQ(QApplication::focusWidget(), form->mobile);  // the focus is back where it was
  vendorFails = true;
  send();
  EXPECT_EQ(answerer.errors.size(), 1);
  idle("failed account check");
  form->XiButton1->click();  // no 0.jpg
  idle("failed upload");
}

}  // namespace
