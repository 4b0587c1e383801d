# Reads every sheet of a workbook back with openpyxl and prints what the tests check, as
# JSON: per sheet its name, cell values with their types, bold and wrap flags, and the
# column widths that were set.
import json
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
sheets = []
for ws in wb.worksheets:
    sheets.append({
        "name": ws.title,
        "rows": [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()],
        "bold": [[bool(c.font.b) for c in row] for row in ws.iter_rows()],
        "wrap": [[bool(c.alignment.wrap_text) for c in row] for row in ws.iter_rows()],
        "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth},
    })
print(json.dumps(sheets, ensure_ascii=False))
