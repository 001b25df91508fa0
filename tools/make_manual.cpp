// Turns a Markdown manual into a PDF at build time:
//   make_manual <manual.md> <output.pdf> [<title>]
// Pictures are resolved relative to the Markdown file's folder, shown at 70 %
// and scaled to the text width when wider; a missing one is reported and left out.
// Exit code 0 on success.
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>
#include <cstdio>
#include <vector>

namespace {

// Text width of an A4 page with 20 mm margins, in the document's pixels (96 per inch).
constexpr double kTextWidthPx = (210.0 - 40.0) / 25.4 * 96.0;
constexpr double kPictureScale = 0.7;

int Fail(const QString& text) {
  std::fprintf(stderr, "make_manual: %s\n", text.toLocal8Bit().constData());
  return 1;
}

// Loads every picture the document names; returns the names that could not be read.
QStringList LoadPictures(QTextDocument& doc, const QString& folder) {
  QStringList missing;
  struct Picture {
    int position;
    int length;
    QTextImageFormat format;
  };
  std::vector<Picture> pictures;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid() && f.charFormat().isImageFormat())
        pictures.push_back({f.position(), f.length(), f.charFormat().toImageFormat()});
    }
  }
  for (Picture& p : pictures) {
    const QString name = p.format.name();
    QImage image(folder + QLatin1Char('/') + name);
    if (image.isNull()) {
      missing << name;
      continue;
    }
    doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    // Screen pictures at 70 % of their pixel size, never wider than the text.
    double width = image.width() * kPictureScale;
    double height = image.height() * kPictureScale;
    if (width > kTextWidthPx) {
      height = height * kTextWidthPx / width;
      width = kTextWidthPx;
    }
    p.format.setWidth(width);
    p.format.setHeight(height);
    QTextCursor c(&doc);
    c.setPosition(p.position);
    c.setPosition(p.position + p.length, QTextCursor::KeepAnchor);
    c.setCharFormat(p.format);
  }
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3) return Fail(QStringLiteral("usage: make_manual <manual.md> <output.pdf> [<title>]"));
  const QString input = args[1];
  const QString output = args[2];

  QFile file(input);
  if (!file.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("cannot read %1").arg(input));
  const QString markdown = QString::fromUtf8(file.readAll());
  const QString folder = QFileInfo(input).absolutePath();

  QTextDocument doc;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(10);
  doc.setDefaultFont(font);
  doc.setBaseUrl(QUrl::fromLocalFile(folder + QLatin1Char('/')));
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  const QStringList missing = LoadPictures(doc, folder);
  // A missing picture leaves a gap, not a missing manual.
  if (!missing.isEmpty())
    std::fprintf(stderr, "make_manual: pictures not found: %s\n", missing.join(QLatin1String(", ")).toLocal8Bit().constData());

  {
  QPdfWriter writer(output + QStringLiteral(".part"));
  // The document's printing adds margins of 2 cm of its own.
  writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                   QPageLayout::Millimeter));
  writer.setResolution(300);
  writer.setTitle(args.size() > 3 ? args[3] : QFileInfo(output).completeBaseName());
  writer.setCreator(QStringLiteral("qmx"));
  doc.print(&writer);
  }

  // The finished file replaces the old one only when complete.
  QFile::remove(output);
  if (!QFile::rename(output + QStringLiteral(".part"), output)) return Fail(QStringLiteral("cannot write %1").arg(output));
  return 0;
}
