// Turns a Markdown manual into a PDF at build time:
//   make_manual <manual.md> <output.pdf> [<title> [<figure word>]]
// Pictures are resolved relative to the Markdown file's folder, shown at 70 %
// and scaled to the text width when wider; a missing one is reported and left out.
// A picture that stands alone in its paragraph is centred and captioned
// "<figure word> <n>: <its alt text>" (the word defaults to "Figure").
// A paragraph that reads "[TOC]" becomes the table of contents: the level-2
// and level-3 headings after it, each with its page number. Pages are A4 with
// 20 mm margins and numbered at the foot.
// Exit code 0 on success.
#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextImageFormat>
#include <QTextLayout>
#include <QUrl>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Text width of an A4 page with 20 mm margins, in the document's pixels (96 per inch).
constexpr double kTextWidthPx = (210.0 - 40.0) / 25.4 * 96.0;
constexpr double kPictureScale = 0.7;
constexpr double kMarginMm = 20.0;
const QString kTocMarker = QStringLiteral("[TOC]");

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

// The picture of a paragraph that holds nothing else.
std::optional<QTextImageFormat> LonePicture(const QTextBlock& b) {
  if (b.text().trimmed() != QString(QChar::ObjectReplacementCharacter)) return std::nullopt;
  for (auto it = b.begin(); !it.atEnd(); ++it) {
    const QTextFragment f = it.fragment();
    if (f.isValid() && f.charFormat().isImageFormat()) return f.charFormat().toImageFormat();
  }
  return std::nullopt;
}

// Centres every lone picture and writes its numbered caption below it, in the
// same paragraph so that picture and caption share a page.
void AddCaptions(QTextDocument& doc, const QString& word) {
  int n = 0;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    const std::optional<QTextImageFormat> picture = LonePicture(b);
    if (!picture) continue;
    const QString alt = picture->property(QTextFormat::ImageAltText).toString().trimmed();
    QTextCursor c(b);
    QTextBlockFormat bf = b.blockFormat();
    bf.setAlignment(Qt::AlignHCenter);
    bf.setNonBreakableLines(true);
    bf.setTopMargin(6);
    bf.setBottomMargin(10);
    c.setBlockFormat(bf);
    c.movePosition(QTextCursor::EndOfBlock);
    QTextCharFormat cf;
    cf.setFontItalic(true);
    cf.setFontPointSize(doc.defaultFont().pointSizeF() * 0.9);
    QString caption = QStringLiteral("%1 %2").arg(word).arg(++n);
    if (!alt.isEmpty()) caption += QStringLiteral(": ") + alt;
    c.insertText(QString(QChar::LineSeparator) + caption, cf);
  }
}

// One line of the table of contents and the heading it names.
struct TTocEntry {
  QTextBlock heading;
  QTextBlock entry;
};

// The table of contents in place of the marker paragraph, with placeholder
// page numbers; returns its entries, none without a marker.
std::vector<TTocEntry> InsertContents(QTextDocument& doc, double textWidth) {
  QTextBlock marker;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    if (b.text().trimmed() == kTocMarker) {
      marker = b;
      break;
    }
  if (!marker.isValid()) return {};
  std::vector<QTextBlock> headings;
  for (QTextBlock b = marker.next(); b.isValid(); b = b.next()) {
    const int level = b.blockFormat().headingLevel();
    if (level == 2 || level == 3) headings.push_back(b);
  }
  QTextCursor c(marker);
  c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  std::vector<TTocEntry> entries;
  QTextCharFormat plain;
  QTextCharFormat strong;
  strong.setFontWeight(QFont::Bold);
  for (size_t i = 0; i < headings.size(); ++i) {
    const int level = headings[i].blockFormat().headingLevel();
    QTextBlockFormat bf;
    bf.setTopMargin(level == 2 ? 4 : 0);
    bf.setTabPositions({QTextOption::Tab(textWidth - 1, QTextOption::RightTab)});
    if (i == 0)
      c.setBlockFormat(bf);
    else
      c.insertBlock(bf);
    // The page number is written once the layout is known.
    // Subsections are indented by two em spaces (a block indent would move the tab).
    const QString indent = level == 3 ? QStringLiteral("\u2003\u2003") : QString();
    c.insertText(indent + headings[i].text() + QStringLiteral("\t000"), level == 2 ? strong : plain);
    entries.push_back({headings[i], c.block()});
  }
  return entries;
}

// Writes each entry's page number in place of its placeholder; the numbers
// are no wider than the placeholder, so no page moves.
void WritePageNumbers(QTextDocument& doc, const std::vector<TTocEntry>& entries, double pageHeight) {
  QAbstractTextDocumentLayout* layout = doc.documentLayout();
  for (const TTocEntry& e : entries) {
    // The heading's first line: a block moved to the next page keeps its top
    // on the page before.
    double top = layout->blockBoundingRect(e.heading).top();
    if (const QTextLayout* l = e.heading.layout(); l != nullptr && l->lineCount() > 0)
      top = l->position().y() + l->lineAt(0).y() + l->lineAt(0).height() / 2;
    const int page = int(top / pageHeight) + 1;
    QTextCursor c(e.entry);
    c.movePosition(QTextCursor::EndOfBlock);
    c.movePosition(QTextCursor::PreviousWord, QTextCursor::KeepAnchor);
    c.insertText(QString::number(page));
  }
}

// Lays the manual out on the writer and paints it page by page, with the page
// number at the foot of each page.
bool WriteManual(QPdfWriter& writer, const QString& markdown, const QString& folder, const QString& figureWord) {
  // The page and tab positions are in the writer's pixels, the lengths of
  // the formats (margins, pictures) in pixels of 96 per inch.
  const double margin = kMarginMm / 25.4 * writer.resolution();
  const QSizeF page(writer.width(), writer.height());
  QTextDocument doc;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(10);
  doc.setDefaultFont(font);
  doc.documentLayout()->setPaintDevice(&writer);
  doc.setPageSize(page);
  doc.setBaseUrl(QUrl::fromLocalFile(folder + QLatin1Char('/')));
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  QTextFrameFormat frame = doc.rootFrame()->frameFormat();
  frame.setMargin(kMarginMm / 25.4 * 96.0);
  doc.rootFrame()->setFrameFormat(frame);
  const QStringList missing = LoadPictures(doc, folder);
  // A missing picture leaves a gap, not a missing manual.
  if (!missing.isEmpty())
    std::fprintf(stderr, "make_manual: pictures not found: %s\n", missing.join(QLatin1String(", ")).toLocal8Bit().constData());
  AddCaptions(doc, figureWord);
  const std::vector<TTocEntry> contents = InsertContents(doc, kTextWidthPx);
  // Laid out afresh as a whole after the edits (the incremental layout of an
  // edited, paginated document can leave blocks out or in wrong places).
  doc.markContentsDirty(0, doc.characterCount());
  if (!contents.empty()) {
    WritePageNumbers(doc, contents, page.height());
    doc.markContentsDirty(0, doc.characterCount());
  }

  QPainter painter;
  if (!painter.begin(&writer)) return false;
  QFont footFont = font;
  footFont.setPointSizeF(9);
  const int pages = doc.pageCount();
  for (int i = 0; i < pages; ++i) {
    if (i > 0) writer.newPage();
    const QRectF view(0, i * page.height(), page.width(), page.height());
    painter.save();
    painter.translate(0, -view.top());
    painter.setClipRect(view);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = view;
    ctx.palette.setColor(QPalette::Text, Qt::black);
    doc.documentLayout()->draw(&painter, ctx);
    painter.restore();
    painter.setFont(footFont);
    painter.setPen(Qt::black);
    painter.drawText(QRectF(margin, page.height() - margin * 0.75, page.width() - 2 * margin, margin * 0.5),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(i + 1));
  }
  return painter.end();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3)
    return Fail(QStringLiteral("usage: make_manual <manual.md> <output.pdf> [<title> [<figure word>]]"));
  const QString input = args[1];
  const QString output = args[2];
  const QString figureWord = args.size() > 4 ? args[4] : QStringLiteral("Figure");

  QFile file(input);
  if (!file.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("cannot read %1").arg(input));
  const QString markdown = QString::fromUtf8(file.readAll());
  const QString folder = QFileInfo(input).absolutePath();

  {
    QPdfWriter writer(output + QStringLiteral(".part"));
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                     QPageLayout::Millimeter));
    writer.setResolution(300);
    writer.setTitle(args.size() > 3 ? args[3] : QFileInfo(output).completeBaseName());
    writer.setCreator(QStringLiteral("qmx"));
    if (!WriteManual(writer, markdown, folder, figureWord)) return Fail(QStringLiteral("cannot write %1").arg(output));
  }

  // The finished file replaces the old one only when complete.
  QFile::remove(output);
  if (!QFile::rename(output + QStringLiteral(".part"), output)) return Fail(QStringLiteral("cannot write %1").arg(output));
  return 0;
}
