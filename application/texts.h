// The texts of the program, GBK bytes (the system's own texts, used exactly as they stand).
#pragma once

namespace app::texts {

// Escapes fix the GBK bytes whatever encoding the compiler assumes for the source; the comment
// beside each text gives its reading. Each Chinese character or full-width mark takes two bytes,
// so this text has 6 bytes plus the terminating zero. Lengths and cuts must go by bytes, and a cut
// must not split a pair.
inline constexpr char kCaptionInfo[] = "\xd0\xc5\xcf\xa2\xa3\xba";  // 信息：
inline constexpr char kCaptionError[] = "\xb4\xed\xce\xf3";         // 错误
// Ends with a line break, so a following piece that begins with one, such as kRtCode, leaves a
// blank line between them.
inline constexpr char kRtHead[] =
    "\xd4\xcb\xd0\xd0\xca\xb1\xb3\xf6\xb4\xed!\r\n";  // 运行时出错!\r\n
inline constexpr char kRtCode[] = "\r\n\xb4\xed\xce\xf3\xb4\xfa\xc2\xeb\xa3\xba";  // \r\n错误代码：
inline constexpr char kRtMessage[] =
    "\r\n\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2\xa3\xba";  // \r\n错误信息：
inline constexpr char kRtNoComponent[] =
    "\r\n\xce\xb4\xd5\xd2\xb5\xbd\xcb\xf9\xd6\xb8\xb6\xa8\xb5\xc4\xb4\xb0\xbf\xda\xd7\xe9\xbc"
    "\xfe";  // \r\n未找到所指定的窗口组件
inline constexpr char kRtNoWindow[] =
    "\r\n\xce\xb4\xd5\xd2\xb5\xbd\xcb\xf9\xd6\xb8\xb6\xa8\xb5\xc4\xb4\xb0\xbf\xda";  // \r\n未找到所指定的窗口
inline constexpr char kErrTemplates[] =
    "\xd4\xd8\xc8\xeb\xb4\xb0\xbf\xda\xc4\xa3\xb0\xe5\xca\xfd\xbe\xdd\xb6\xce\xb3\xf6\xb4\xed"
    "!";  // 载入窗口模板数据段出错!
inline constexpr char kErrStartWindow[] =
    "\xd4\xd8\xc8\xeb\xc6\xf4\xb6\xaf\xb4\xb0\xbf\xda\xca\xa7\xb0\xdc";  // 载入启动窗口失败
inline constexpr char kErrNoComponent[] =
    "\xd6\xb8\xb6\xa8\xb4\xb0\xbf\xda\xbb\xf2\xb4\xb0\xbf\xda\xd7\xe9\xbc\xfe\xb2\xbb\xb4\xe6\xd4"
    "\xda\xbb\xf2\xc9\xd0\xce\xb4\xd4\xd8\xc8\xeb";  // 指定窗口或窗口组件不存在或尚未载入
inline constexpr char kErrReadNotLoaded[] =
    "\xb6\xc1\xc8\xa1\xd7\xe9\xbc\xfe\xca\xf4\xd0\xd4\xca\xb1\xb7\xa2\xcf\xd6\xd6\xb8\xb6\xa8\xb4"
    "\xb0\xbf\xda\xc9\xd0\xce\xb4\xd4\xd8\xc8\xeb";  // 读取组件属性时发现指定窗口尚未载入
inline constexpr char kErrWriteNotLoaded[] =
    "\xd0\xde\xb8\xc4\xd7\xe9\xbc\xfe\xca\xf4\xd0\xd4\xca\xb1\xb7\xa2\xcf\xd6\xd6\xb8\xb6\xa8\xb4"
    "\xb0\xbf\xda\xc9\xd0\xce\xb4\xd4\xd8\xc8\xeb";  // 修改组件属性时发现指定窗口尚未载入
inline constexpr char kErrNoTemplate[] =
    "\xce\xb4\xd4\xd8\xc8\xeb\xd3\xfb\xb7\xc3\xce\xca\xb4\xb0\xbf\xda\xd7\xe9\xbc\xfe\xcb\xf9\xd4"
    "\xda\xb5\xc4\xb4\xb0\xbf\xda";  // 未载入欲访问窗口组件所在的窗口
// The label texts end in a full-width colon, the last two bytes; kFieldName and its neighbours
// hold the same words without it, so the two sets are not interchangeable.
inline constexpr char kLabelName[] = "\xd0\xd5\xc3\xfb\xa3\xba";                   // 姓名：
inline constexpr char kLabelGender[] = "\xd0\xd4\xb1\xf0\xa3\xba";                 // 性别：
inline constexpr char kLabelAge[] = "\xc4\xea\xc1\xe4\xa3\xba";                    // 年龄：
inline constexpr char kLabelBirth[] = "\xb3\xf6\xc9\xfa\xc8\xd5\xc6\xda\xa3\xba";  // 出生日期：
inline constexpr char kLabelRow[] =
    "\xd2\xaa\xc9\xbe\xb3\xfd\xb5\xc4\xd0\xd0\xba\xc5\xa3\xba";            // 要删除的行号：
inline constexpr char kButtonAdd[] = "\xcc\xed\xbc\xd3\xca\xfd\xbe\xdd";   // 添加数据
inline constexpr char kButtonView[] = "\xb2\xe9\xbf\xb4\xca\xfd\xbe\xdd";  // 查看数据
inline constexpr char kButtonDelete[] = "\xc9\xbe\xb3\xfd\xca\xfd\xbe\xdd";  // 删除数据
// The digit stands in a literal of its own because a hex escape takes in every hex digit that
// follows: written together, \xa9 and 1 would be read as the single escape \xa91, which does not
// fit a char. The pieces are joined only after the escapes are read.
inline constexpr char kNameLabel1[] =
    "\xb1\xea\xc7\xa9"
    "1";  // 标签1
inline constexpr char kNameLabel2[] =
    "\xb1\xea\xc7\xa9"
    "2";  // 标签2
inline constexpr char kNameLabel3[] =
    "\xb1\xea\xc7\xa9"
    "3";  // 标签3
inline constexpr char kNameLabel4[] =
    "\xb1\xea\xc7\xa9"
    "4";  // 标签4
// Names need to be distinct only within a window: both windows have a component with this name,
// told apart by their ids.
inline constexpr char kNameEdit1[] =
    "\xb1\xe0\xbc\xad\xbf\xf2"
    "1";  // 编辑框1
inline constexpr char kNameEdit2[] =
    "\xb1\xe0\xbc\xad\xbf\xf2"
    "2";  // 编辑框2
inline constexpr char kNameEdit3[] =
    "\xb1\xe0\xbc\xad\xbf\xf2"
    "3";  // 编辑框3
inline constexpr char kNameEdit4[] =
    "\xb1\xe0\xbc\xad\xbf\xf2"
    "4";  // 编辑框4
inline constexpr char kNameButton1[] =
    "\xb0\xb4\xc5\xa5"
    "1";  // 按钮1
inline constexpr char kNameButton2[] =
    "\xb0\xb4\xc5\xa5"
    "2";  // 按钮2
inline constexpr char kNameGrid1[] =
    "\xb1\xed\xb8\xf1"
    "1";  // 表格1
// Serves both as the component's name and as the reference stored by gridBlock, so a change here
// reaches both ends of the link.
inline constexpr char kNameDataSource1[] =
    "\xca\xfd\xbe\xdd\xd4\xb4"
    "1";  // 数据源1
// Likewise used twice, as the provider's name and as the reference in dataSourceBlock.
inline constexpr char kNameProvider1[] =
    "\xca\xfd\xbe\xdd\xbf\xe2\xcc\xe1\xb9\xa9\xd5\xdf"
    "1";                                                                     // 数据库提供者1
// OnDeleteData shows this for a nonzero result of DataSourceDeleteRows and kDeleteFailed for zero.
inline constexpr char kDeleted[] = "\xc9\xbe\xb3\xfd\xb3\xc9\xb9\xa6";       // 删除成功
inline constexpr char kDeleteFailed[] = "\xc9\xbe\xb3\xfd\xca\xa7\xb0\xdc";  // 删除失败
// The bytes of the Chinese characters are all 0xa1 or above, so none can be mistaken for a
// backslash, and the doubled backslashes are the only separators.
inline constexpr char kEmployeeFilePath[] =
    "C:"
    "\\Users\\Administrator\\Desktop\\\xbc\xc6\xcb\xe3\xc6\xf7\xd4\xb4\xc2\xeb\\\xd4\xb1\xb9\xa4"
    "\xb1\xed.zdb";  // C:\Users\Administrator\Desktop\计算器源码\员工表.zdb
// Repeats the last ten bytes of kEmployeeFilePath as a separate literal; changing one leaves the
// other as it was.
inline constexpr char kEmployeeFileName[] = "\xd4\xb1\xb9\xa4\xb1\xed.zdb";     // 员工表.zdb
inline constexpr char kPasswordCaption[] = "\xc3\xdc\xc2\xeb\xca\xe4\xc8\xeb";  // 密码输入
inline constexpr char kPasswordPrompt[] =
    "\xc7\xeb\xca\xe4\xc8\xeb\xca\xfd\xbe\xdd\xbf\xe2\xb7\xc3\xce\xca\xc3\xdc\xc2\xeb\xa3"
    "\xba";  // 请输入数据库访问密码：
// In a Qt button text the ampersand is not drawn but makes the next letter the shortcut, here
// Alt+O; kPasswordCancel has Alt+C.
inline constexpr char kPasswordConfirm[] = "\xc8\xb7\xc8\xcf(&O)";  // 确认(&O)
inline constexpr char kPasswordCancel[] = "\xc8\xa1\xcf\xfb(&C)";   // 取消(&C)
// A printf-style format that takes exactly one int, the number of tries left. No other byte in it
// is a percent sign, so a translation must keep this one and add none.
inline constexpr char kPasswordRetry[] =
    "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3\xa3\xac\xc4\xfa\xbb\xb9\xd3\xd0 %d "
    "\xb4\xce\xd6\xd8\xd0\xc2\xca\xe4\xc8\xeb\xb5\xc4\xbb\xfa\xbb\xe1\xa1\xa3";  // 密码错误，您还有
                                                                                 // %d
                                                                                 // 次重新输入的机会。
inline constexpr char kFieldName[] = "\xd0\xd5\xc3\xfb";                   // 姓名
inline constexpr char kFieldGender[] = "\xd0\xd4\xb1\xf0";                 // 性别
inline constexpr char kFieldAge[] = "\xc4\xea\xc1\xe4";                    // 年龄
inline constexpr char kFieldBirth[] = "\xb3\xf6\xc9\xfa\xc8\xd5\xc6\xda";  // 出生日期
// Ends with a colon and a line break so that a detail can follow on the next line.
inline constexpr char kErrEmployeeFile[] =
    "\xce\xde\xb7\xa8\xb4\xf2\xbf\xaa\xbb\xf2\xbd\xa8\xc1\xa2\xd4\xb1\xb9\xa4\xca\xfd\xbe\xdd\xbf"
    "\xe2\xa3\xba\r\n";  // 无法打开或建立员工数据库：\r\n
inline constexpr char kReadOnlyRegister[] =
    "\xd4\xb1\xb9\xa4\xca\xfd\xbe\xdd\xbf\xe2\xd6\xbb\xc4\xdc\xb6\xc1\xc8\xa1\xa3\xba\xbf\xc9\xd2"
    "\xd4\xb2\xe9\xbf\xb4\xa3\xac\xb2\xbb\xc4\xdc\xcc\xed\xbc\xd3\xa1\xa2\xd0\xde\xb8\xc4\xbb\xf2"
    "\xc9\xbe\xb3\xfd\xa1\xa3\r\n";  // 员工数据库只能读取：可以查看，不能添加、修改或删除。\r\n
// A complete sentence, shown alone: OnAddData and OnDeleteData give it and return before they
// change any row. kReadOnlyRegister ends with a line break instead, leaving room for more text.
inline constexpr char kRefusedReadOnly[] =
    "\xd4\xb1\xb9\xa4\xca\xfd\xbe\xdd\xbf\xe2\xd6\xbb\xc4\xdc\xb6\xc1\xc8\xa1\xa3\xac\xb2\xbb\xc4"
    "\xdc\xd0\xde\xb8\xc4\xa1\xa3";  // 员工数据库只能读取，不能修改。
inline constexpr char kEditFailed[] =
    "\xd0\xde\xb8\xc4\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc\xa3\xba\r\n";  // 修改数据失败：\r\n
// OnAddData puts the reason behind this: a refused text is followed by kNotStoredEnd, while the
// message from DataSourceFailure is appended without it.
inline constexpr char kAddFailed[] =
    "\xcc\xed\xbc\xd3\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc\xa3\xba\r\n";  // 添加数据失败：\r\n
// The full stop that closes the sentence begun by kAddFailed and the refusal, so the refusal text
// itself comes without one.
inline constexpr char kNotStoredEnd[] = "\xa1\xa3";                  // 。
inline constexpr char kPasteFailed[] =
    "\xd5\xb3\xcc\xf9\xca\xa7\xb0\xdc\xa3\xba\r\n";  // 粘贴失败：\r\n

}  // namespace app::texts
