# Real files of each kind the file type mask tells apart, in OUT: a zip archive, an Office
# Open XML document (a zip whose first entry is "[Content_Types].xml"), PDF and HTML heads
# and an installer package (a compound file, made with msibuild).
#   cmake -DOUT=<dir> -DMSIBUILD=<msibuild> -P make_file_type_fixtures.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/zip ${OUT}/docx/_rels ${OUT}/docx/word)
file(WRITE ${OUT}/zip/readme.txt "plain entry\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/sample.zip --format=zip readme.txt
                WORKING_DIRECTORY ${OUT}/zip COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${OUT}/docx/[Content_Types].xml"
  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
  "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
  "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
  "</Types>\n")
file(WRITE ${OUT}/docx/_rels/.rels
  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
  "</Relationships>\n")
file(WRITE ${OUT}/docx/word/document.xml
  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
  "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
  "<w:body><w:p><w:r><w:t>Halvo</w:t></w:r></w:p></w:body></w:document>\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/sample.docx --format=zip
                        "[Content_Types].xml" _rels/.rels word/document.xml
                WORKING_DIRECTORY ${OUT}/docx COMMAND_ERROR_IS_FATAL ANY)
# The binary comment line of a PDF head (bytes outside the text range).
string(ASCII 1 2 3 4 binary)
file(WRITE ${OUT}/head.pdf "%PDF-1.4\n%${binary}\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
file(WRITE ${OUT}/head.html "<!DOCTYPE html>\n<html>\n<head><title>Halvo</title></head>\n<body>text</body>\n</html>\n")
execute_process(COMMAND ${MSIBUILD} ${OUT}/package.msi -s "Halvo Test" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${OUT}/zip ${OUT}/docx)
