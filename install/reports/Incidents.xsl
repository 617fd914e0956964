<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/Report">
    <HTML>
      <HEAD>
        <TITLE>Norvane for Exchange Report</TITLE>
        <STYLE type="text/css">BODY {margin: 0; font-family: sans-serif} TD {padding: 3px} .style1 {font-weight: bold}</STYLE>
      </HEAD>
      <BODY margin="0">
        <TABLE width="100%" border="0" cellpadding="0" cellspacing="0">
          <TR><TD BACKGROUND="pic2.jpg"><DIV align="right"><IMG SRC="pic1.jpg" width="417" height="100"/></DIV></TD></TR>
        </TABLE>
        <H2><xsl:value-of select="Header/Name"/></H2>
        <P class="style1"><xsl:value-of select="Header/Dates"/></P>
        <TABLE width="90%" border="1" align="center" cellpadding="5" cellspacing="1">
          <TR><TH>Date</TH><TH>Sender</TH><TH>Recipients</TH><TH>Subject</TH><TH>State</TH><TH>Object</TH><TH>Virus</TH></TR>
          <xsl:for-each select="Record">
            <TR>
              <TD><xsl:value-of select="DATE_VAR"/></TD>
              <TD><xsl:value-of select="Sender"/></TD>
              <TD><xsl:value-of select="Recipients"/></TD>
              <TD><xsl:value-of select="Subject"/></TD>
              <TD><xsl:value-of select="State"/></TD>
              <TD><xsl:value-of select="FileName"/></TD>
              <TD><xsl:value-of select="VirusName"/></TD>
            </TR>
          </xsl:for-each>
        </TABLE>
      </BODY>
    </HTML>
  </xsl:template>
</xsl:stylesheet>
